/*
 * Exercises the QR routes against a running TestAgent, first without a manager and then with one
 * whose network check, secrets, browse and pairing are hooks. The hooks take a session from
 * waiting to paired without a real device. The requests of the second test share one manager, so
 * their order matters: the id from the start reply feeds the later polls and the cancel.
 */
#include "support/test_agent.hpp"

#include "qrpair/qrpair.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace {

using server::testing::TestAgent;
namespace http = boost::beast::http;
namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(QREndpointTest, NoManagerMeansNotFound) {
  TestAgent agent;
  agent.Start({});
  for (auto [method, path] : {std::pair{http::verb::post, "/pair/qr"},
                              std::pair{http::verb::get, "/pair/qr/abc"}}) {
    auto res = agent.Request(method, path);
    EXPECT_EQ(res.result_int(), 404);
    EXPECT_EQ(res.body(), "{\"error\":\"not-found\"}\n");
  }
}

TEST(QREndpointTest, Routes) {
  TestAgent agent;
  bool network = true;
  qrpair::Config qc;
  qc.HasNetwork = [&network] { return network; };
  qc.Expiry = 120s;
  qc.PollInterval = 5ms;
  qc.BrowseTimeout = 5ms;
  // The device shows up at once and pairs without a name.
  std::string service;
  // Keeps the generated service name so that the browse hook can report a device under this
  // session's own name.
  qc.NewSecrets = [&service]() -> common::Result<qrpair::Secrets> {
    auto s = qrpair::RandomSecrets();
    if (s) service = s->ServiceName;
    return s;
  };
  qc.Browse = [&service](std::string, std::chrono::milliseconds) -> asio::awaitable<mdns::BrowseResult> {
    mdns::BrowseResult r;
    r.entries.push_back({service + "._adb-tls-pairing._tcp.local.",
                         asio::ip::make_address_v4("10.1.2.3"), 40000});
    co_return r;
  };
  qc.Pair = [](std::string, int, std::string) -> asio::awaitable<common::Result<pairing::PairResult>> {
    co_return pairing::PairResult{""};
  };
  auto manager = qrpair::Manager::New(agent.executor(), qc);
  server::Config cfg;
  cfg.QR = manager;
  agent.Start(cfg);

  EXPECT_EQ(agent.Request(http::verb::get, "/pair/qr").body(), "{\"error\":\"method-not-allowed\"}\n");
  // Only the bare path takes POST, and HEAD is not treated as GET, so behind an id both get 405.
  EXPECT_EQ(agent.Request(http::verb::post, "/pair/qr/x").result_int(), 405);
  EXPECT_EQ(agent.Request(http::verb::head, "/pair/qr/x").result_int(), 405);
  EXPECT_EQ(agent.Request(http::verb::get, "/pair/qr/").body(), "{\"error\":\"not-found\"}\n");
  EXPECT_EQ(agent.Request(http::verb::delete_, "/pair/qr/never").result_int(), 404);

  auto started = agent.Request(http::verb::post, "/pair/qr");
  ASSERT_EQ(started.result_int(), 200);
  auto doc = boost::json::parse(started.body()).as_object();
  const std::string id(doc["id"].as_string());
  // Members come out sorted by name, not in the order handleQR sets them, and the 120 s expiry is
  // sent as 120.
  EXPECT_EQ(started.body(), "{\"expiresIn\":120,\"id\":\"" + id + "\",\"ok\":true,\"payload\":\"" +
                                std::string(doc["payload"].as_string()) + "\"}\n");
  EXPECT_EQ(doc["payload"].as_string().size(), 45u);

  // Poll until paired: only "state", as the device gave no name.
  std::string body;
  // At most 200 polls with 5 ms pauses, about a second of sleeping; a session still waiting by
  // then fails the comparison below.
  for (int i = 0; i < 200; ++i) {
    body = agent.Request(http::verb::get, "/pair/qr/" + id).body();
    if (body != "{\"state\":\"waiting\"}\n") break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(body, "{\"state\":\"paired\"}\n");
  // Cancelling a paired session is accepted but does not change its result: the next poll still
  // says paired.
  EXPECT_EQ(agent.Request(http::verb::delete_, "/pair/qr/" + id).body(), "{\"ok\":true}\n");
  EXPECT_EQ(agent.Request(http::verb::get, "/pair/qr/" + id).body(), "{\"state\":\"paired\"}\n");

  // The hook holds a reference, so the running manager sees the change at its next start.
  network = false;
  EXPECT_EQ(agent.Request(http::verb::post, "/pair/qr").body(),
            "{\"error\":\"no-network\",\"ok\":false}\n");
}

}  // namespace
