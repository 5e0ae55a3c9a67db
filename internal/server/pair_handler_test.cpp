// POST /pair end to end: a real agent HTTP server on 127.0.0.1:0 whose
// pairing function is the real one, against the loopback fake device.

#include "pairing/pairing.hpp"
#include "server/server.hpp"
#include "support/fake_device.hpp"
#include "support/test_agent.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using pairing::testing::DeviceConfig;
using pairing::testing::DeviceStats;
using pairing::testing::FakeDevice;
using pairing::testing::Fault;
using clock = std::chrono::steady_clock;

const char* const kOrigin = server::testing::kAllowedOrigin;
const char* const kBadRequest = "{\"error\":\"bad-request\",\"ok\":false}\n";

struct reply {
  int status = 0;
  std::string body;
};

class PairEndpointTest : public ::testing::Test {
 protected:
  ~PairEndpointTest() override {
    // The device goes after the server's thread has ended, before the
    // server's io_context.
    agent_.Stop();
    dev_.reset();
  }

  // Serves /pair with the real pairing function (short limits) against a
  // fresh fake device; withPair false leaves Config.Pair empty.
  void start(DeviceConfig dev, bool withPair = true,
             std::chrono::milliseconds pairLimit = 25s) {
    dev_ = std::make_unique<FakeDevice>(agent_.executor(), std::move(dev));
    const auto& cred = pairing::testing::AgentCredential();
    auto tls = pairing::NewClientTLS(cred.cert.get(), cred.key.get());
    ASSERT_TRUE(tls);
    server::Config cfg;
    cfg.PairLimit = pairLimit;
    if (withPair) {
      cfg.Pair = [this, tls = *tls](std::string host, int port, std::string code) {
        pairing::Options opts;
        // Long enough for a refused connect on Windows, which answers only
        // after sending its SYN again (about 2 s); Linux and Wine at once.
        opts.ConnectTimeout = 5s;
        opts.SessionTimeout = 3s;
        return counted(this, pairing::Pair(std::move(host), port, std::move(code), tls,
                                           std::string("QAAAAB3= tovrik@test\0", 21), opts));
      };
    }
    agent_.Start(std::move(cfg));
  }

  // Counts the pairing function's calls and how many run at once.
  static asio::awaitable<common::Result<pairing::PairResult>> counted(
      PairEndpointTest* t, asio::awaitable<common::Result<pairing::PairResult>> inner) {
    ++t->calls_;
    t->maxActive_ = std::max(t->maxActive_.load(), ++t->active_);
    auto r = co_await std::move(inner);
    --t->active_;
    co_return r;
  }

  int devicePort() const { return dev_->Port(); }
  // The device's counters, read on the server's thread.
  DeviceStats deviceStats() {
    return asio::post(agent_.executor(), asio::use_future([this] { return dev_->Stats(); })).get();
  }

  reply request(const std::string& method, const std::string& body,
                const std::string& target = "/pair") {
    auto res = agent_.Request(method, target, kOrigin, body);
    return {static_cast<int>(res.result_int()), res.body()};
  }
  reply post(const std::string& body) { return request("POST", body); }
  std::string pairBody(const std::string& code = "123456") {
    return "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(devicePort()) + ",\"code\":\"" +
           code + "\"}";
  }

  server::testing::TestAgent agent_;
  std::unique_ptr<FakeDevice> dev_;
  std::atomic<int> calls_{0}, active_{0}, maxActive_{0};
};

TEST_F(PairEndpointTest, MethodAndCapability) {
  start(DeviceConfig{});
  EXPECT_EQ(request("GET", "").status, 405);
  auto lower = request("post", pairBody());
  EXPECT_EQ(lower.status, 405);
  EXPECT_EQ(lower.body, "{\"error\":\"method-not-allowed\"}\n");
  EXPECT_NE(request("GET", "", "/health").body.find("\"pair\""), std::string::npos);
  EXPECT_EQ(calls_, 0);
}

TEST_F(PairEndpointTest, WithoutPairFunction) {
  start(DeviceConfig{}, false);
  auto r = post(pairBody());
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "{\"error\":\"method-not-allowed\"}\n");
  EXPECT_EQ(request("GET", "", "/health").body.find("\"pair\""), std::string::npos);
}

TEST_F(PairEndpointTest, BadRequests) {
  start(DeviceConfig{});
  const std::string port = std::to_string(devicePort());
  auto body = [&](const std::string& host, const std::string& portJson, const std::string& code) {
    return "{\"host\":" + host + ",\"port\":" + portJson + ",\"code\":" + code + "}";
  };
  const std::string lh = "\"127.0.0.1\"", ok = "\"123456\"";
  const struct {
    const char* name;
    std::string body;
  } kCases[] = {
      {"empty body", ""},
      {"malformed", "{\"host\":"},
      {"array", "[1,2]"},
      {"null", "null"},
      {"five digits", body(lh, port, "\"12345\"")},
      {"seven digits", body(lh, port, "\"1234567\"")},
      {"letter", body(lh, port, "\"12a456\"")},
      {"trailing line feed", body(lh, port, "\"123456\\n\"")},
      {"code as number", body(lh, port, "123456")},
      {"host name", body("\"phone.local\"", port, ok)},
      {"public host", body("\"8.8.8.8\"", port, ok)},
      {"host as number", body("127", port, ok)},
      {"port 0", body(lh, "0", ok)},
      {"port 65536", body(lh, "65536", ok)},
      {"port negative", body(lh, "-1", ok)},
      {"port as string", body(lh, "\"" + port + "\"", ok)},
      {"port with fraction", body(lh, port + ".0", ok)},
      {"port with exponent", body(lh, "5.555e3", ok)},
      {"port as bool", body(lh, "true", ok)},
      {"port missing", "{\"host\":\"127.0.0.1\",\"code\":\"123456\"}"},
      {"value past 1024 bytes",
       "{\"pad\":\"" + std::string(1100, 'x') + "\",\"host\":\"127.0.0.1\",\"port\":" + port +
           ",\"code\":\"123456\"}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = post(c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kBadRequest);
  }
  EXPECT_EQ(calls_, 0);
}

TEST_F(PairEndpointTest, LenientDecoding) {
  start(DeviceConfig{});
  const std::string port = std::to_string(devicePort());
  const std::string kCases[] = {
      // Member names in any letter case, extra members, null members.
      "{\"HOST\":\"127.0.0.1\",\"Port\":" + port + ",\"cOdE\":\"123456\",\"extra\":[1,{\"a\":null}]}",
      // Text after the first value is not looked at.
      pairBody() + " trailing {",
      // Bytes past the first 1024 do not matter once the value has ended.
      pairBody() + std::string(1500, ' '),
      // A later member wins over an earlier one of the same name.
      "{\"code\":\"000000\",\"host\":\"127.0.0.1\",\"port\":" + port + ",\"CODE\":\"123456\"}",
  };
  for (const auto& body : kCases) {
    SCOPED_TRACE(body);
    auto r = post(body);
    EXPECT_EQ(r.body, "{\"deviceName\":\"Pixel 7\",\"ok\":true}\n");
  }
}

TEST_F(PairEndpointTest, ReadsNoMoreThanTheLimitOfALongBody) {
  start(DeviceConfig{});
  // Announces 64 MiB but sends only the first 1024 bytes: the reply must not
  // wait for (or buffer) the rest, and the connection closes after it.
  std::string body = pairBody();
  body.resize(1024, ' ');
  const std::string head =
      "POST /pair HTTP/1.1\r\nHost: 127.0.0.1:8730\r\nOrigin: " + std::string(kOrigin) +
      "\r\nContent-Type: application/json\r\nContent-Length: 67108864\r\n\r\n";
  asio::io_context cio;
  tcp::socket s(cio);
  s.connect(agent_.Endpoint());
  asio::write(s, asio::buffer(head + body));
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  bool done = false;
  http::async_read(s, buf, res, [&](beast::error_code ec, std::size_t) { done = !ec; });
  cio.run_for(20s);
  ASSERT_TRUE(done);
  EXPECT_EQ(res.body(), "{\"deviceName\":\"Pixel 7\",\"ok\":true}\n");
  EXPECT_FALSE(res.keep_alive());
}

TEST_F(PairEndpointTest, Outcomes) {
  start(DeviceConfig{});
  EXPECT_EQ(post(pairBody()).body, "{\"deviceName\":\"Pixel 7\",\"ok\":true}\n");
  EXPECT_EQ(deviceStats().pairedBlocks, 1);

  asio::post(agent_.executor(), [this] { dev_->Config().blockType = 0; });  // no name
  EXPECT_EQ(post(pairBody()).body, "{\"ok\":true}\n");

  asio::post(agent_.executor(), [this] { dev_->Config().code = "999999"; });
  EXPECT_EQ(post(pairBody()).body, "{\"error\":\"wrong-code\",\"ok\":false}\n");

  asio::post(agent_.executor(), [this] { dev_->Config().tls12Only = true; });
  EXPECT_EQ(post(pairBody()).body, "{\"error\":\"protocol\",\"ok\":false}\n");

  tcp::acceptor closed(agent_.executor(), {asio::ip::address_v4::loopback(), 0});
  const auto port = closed.local_endpoint().port();
  closed.close();
  EXPECT_EQ(post("{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
                 ",\"code\":\"123456\"}")
                .body,
            "{\"error\":\"unreachable\",\"ok\":false}\n");
}

// The endpoint's own limit ends a pairing whose device never answers.
TEST_F(PairEndpointTest, LimitGivesTimeout) {
  start(DeviceConfig{.fault = Fault::kSilent}, true, 300ms);
  const auto t0 = clock::now();
  EXPECT_EQ(post(pairBody()).body, "{\"error\":\"timeout\",\"ok\":false}\n");
  EXPECT_LT(clock::now() - t0, 2s);
}

// Two requests at once: the second pairing starts after the first reply,
// gets a limit of its own counted from when it holds the lock, and other
// requests are served meanwhile.
TEST_F(PairEndpointTest, OnePairingAtATime) {
  start(DeviceConfig{.fault = Fault::kDelaySpake2, .delay = 600ms}, true, 1000ms);
  auto first = std::async(std::launch::async, [&] { return post(pairBody()); });
  std::this_thread::sleep_for(100ms);
  auto second = std::async(std::launch::async, [&] { return post(pairBody()); });
  std::this_thread::sleep_for(50ms);

  auto health = request("GET", "", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);  // served during the pairing

  auto r1 = first.get();
  const auto firstDone = clock::now();
  auto r2 = second.get();
  const auto secondDone = clock::now();
  EXPECT_EQ(r1.body, "{\"deviceName\":\"Pixel 7\",\"ok\":true}\n");
  // 1000 ms from the request's arrival (about 1150 ms before its reply)
  // would have run out; 1000 ms from the lock does not.
  EXPECT_EQ(r2.body, "{\"deviceName\":\"Pixel 7\",\"ok\":true}\n");
  EXPECT_GE(secondDone - firstDone, 550ms);
  EXPECT_EQ(maxActive_, 1);
  EXPECT_EQ(calls_, 2);
}

}  // namespace
