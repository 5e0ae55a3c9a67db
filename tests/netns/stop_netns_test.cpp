// Stopping the agent with work in flight: the built agent (under the
// sanitizers of the build) in a namespace of the test's own, with relays
// echoing, a pairing stalled in its exchange, a QR session browsing, a
// sweep of its /24s and a request half sent, all at once. Every task must
// end before what it uses is destroyed: a sanitizer's report would fill
// standard error and change the exit status. See lab.hpp.
#include "ns_io.hpp"
#include "support/child.hpp"
#include "support/skip.hpp"

#include "support/fake_device.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

constexpr const char* kOrigin = "http://stop.netns.test";
constexpr int kAgentPort = 8730;  // inside the agent's own namespace
constexpr int kRelays = 20;

const tcp::endpoint kAgent{asio::ip::address_v4::loopback(), kAgentPort};

// Sends `bytes` and then reads until the agent closes; the whole reply.
asio::awaitable<void> request(std::string bytes, std::shared_ptr<std::promise<std::string>> reply) {
  tcp::socket s(co_await asio::this_coro::executor);
  std::string got;
  auto [cec] = co_await s.async_connect(kAgent, kUse);
  if (!cec) {
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(bytes), kUse);
    if (!wec) co_await asio::async_read(s, asio::dynamic_buffer(got), kUse);
  }
  reply->set_value(got);
}

std::string httpRequest(const std::string& method, const std::string& target,
                        const std::string& body = "") {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                  std::to_string(kAgentPort) + "\r\nOrigin: " + kOrigin +
                  "\r\nConnection: close\r\n";
  if (!body.empty()) {
    r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n";
  }
  return r + "\r\n" + body;
}

TEST(StopNetnsTest, InterruptWithWorkInFlight) {
  netlab::Lab lab;
  if (std::string why = lab.Create(); !why.empty()) TOVRIK_SKIP_LAB(why);
  const fs::path keyDir = fs::temp_directory_path() / ("tovrik-stop-" + lab.agent);
  std::unique_ptr<testing_child::Child> agent;
  ASSERT_TRUE(netlab::StartAgent(lab, kAgentPort, kOrigin, keyDir, agent))
      << agent->Stdout() << agent->Stderr();

  // The devices: an echo device and a pairing device that completes TLS and
  // then stays silent.
  netlab::NsThread devices(lab.agent);
  ASSERT_TRUE(devices.Inside());
  auto handshakeDone = std::make_shared<std::promise<void>>();
  const auto [echoPort, pairPort] = devices.Call([&] {
    auto echo = std::make_shared<tcp::acceptor>(devices.Io(), tcp::endpoint{kAgent.address(), 0});
    asio::co_spawn(devices.Io(), netlab::AcceptEchoes(echo), asio::detached);
    pairing::testing::DeviceConfig cfg;
    cfg.fault = pairing::testing::Fault::kStallAfterHandshake;
    cfg.afterHandshake = [handshakeDone] { handshakeDone->set_value(); };
    auto pair = std::make_shared<pairing::testing::FakeDevice>(devices.Io().get_executor(), cfg);
    devices.Owned = {echo, pair};
    return std::make_pair(int(echo->local_endpoint().port()), pair->Port());
  });

  // The page.
  netlab::NsThread page(lab.agent);
  ASSERT_TRUE(page.Inside());
  auto echoes = std::make_shared<std::atomic<int>>(0);
  auto pairReply = std::make_shared<std::promise<std::string>>();
  auto qrReply = std::make_shared<std::promise<std::string>>();
  auto scanReply = std::make_shared<std::promise<std::string>>();
  auto halfReply = std::make_shared<std::promise<std::string>>();
  for (int i = 0; i < kRelays; ++i) {
    asio::co_spawn(page.Io(), netlab::EchoingRelay(kAgent, kOrigin, echoPort, echoes),
                   asio::detached);
  }
  const std::string pairBody = R"({"host":"127.0.0.1","port":)" + std::to_string(pairPort) +
                               R"(,"code":"123456"})";
  asio::co_spawn(page.Io(), request(httpRequest("POST", "/pair", pairBody), pairReply),
                 asio::detached);
  asio::co_spawn(page.Io(), request(httpRequest("POST", "/pair/qr"), qrReply), asio::detached);
  asio::co_spawn(page.Io(), request(httpRequest("GET", "/scan"), scanReply), asio::detached);
  asio::co_spawn(page.Io(), request("GET /health HTTP/1.1\r\nHo", halfReply), asio::detached);

  // Everything is under way: the QR session has started (its reply came),
  // the pairing sits past its handshake, every relay has echoed.
  auto qr = qrReply->get_future();
  ASSERT_EQ(qr.wait_for(20s), std::future_status::ready);
  EXPECT_NE(qr.get().find(R"("ok":true)"), std::string::npos);
  ASSERT_EQ(handshakeDone->get_future().wait_for(20s), std::future_status::ready);
  const auto until = Clock::now() + 20s;
  while (*echoes < 5 * kRelays && Clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_GE(*echoes, 5 * kRelays);
  const int before = *echoes;
  std::this_thread::sleep_for(200ms);  // the sweep and the browse are on the wire
  EXPECT_GT(*echoes, before) << "the relays stopped echoing before the stop";

  const auto asked = Clock::now();
  agent->Signal(SIGINT);
  const int status = agent->Wait(2s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
  EXPECT_EQ(status, 0) << "after " << took.count() << " ms (-1: still running at 2 s)";
  // The one line allowed: the agent's log of the browse that the stop ended
  // (and the warning of an agent run as root).
  std::string others;
  std::istringstream lines(
      testing_child::WithoutAccountNotes(testing_child::AgentText(agent->Stderr())));
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" [INFO] mdns: Closing client") == std::string::npos) others += line + "\n";
  }
  EXPECT_EQ(others, "");
  std::cout << "stop with work in flight (" << testing_child::AgentPlatform() << "): exited after "
            << took.count() << " ms\n";

  testing_child::EndWinePrefix(keyDir / "wine");
  fs::remove_all(keyDir);
}

}  // namespace
