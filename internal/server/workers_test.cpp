// The agent's threads under load: many relays open and close at once on
// the workers, plain and through the TLS upgrade, while pairing, QR and
// discovery requests run on the agent's thread, and the server stops in
// the middle of it all. Run under ThreadSanitizer (scripts/tsan.sh) this is
// the test of the split between threads; in the other builds it checks that
// every byte comes back and that a stop with everything under way ends
// cleanly.
#include "qrpair/qrpair.hpp"
#include "server/server.hpp"
#include "support/echo_device.hpp"
#include "support/test_agent.hpp"
#include "tlsconnect/tlsconnect.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr int kPages = 12;        // page threads, each opening relays one after another
constexpr int kRelaysEach = 6;    // relays per page thread before the stop
constexpr int kAgentWorkers = 4;  // fewer than the pages: workers carry several relays

// A pairing that takes a little while on the agent's thread and fails.
asio::awaitable<common::Result<pairing::PairResult>> slowPair(std::string, int, std::string) {
  asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return common::Failure("no device");
}

asio::awaitable<mdns::BrowseResult> emptyBrowse(std::string, std::chrono::milliseconds) {
  asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return mdns::BrowseResult{};
}

// One relay: the page's first packet and then a few messages come back
// whole; false when the relay failed before the stop.
bool relayOnce(const tcp::endpoint& at, const std::string& query, int seed,
               const std::atomic<bool>& stopping) {
  asio::io_context cio;
  websocket::stream<tcp::socket> ws(cio);
  boost::system::error_code ec;
  ws.next_layer().connect(at, ec);
  if (!ec) {
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& r) {
      r.set(http::field::origin, server::testing::kAllowedOrigin);
    }));
    ws.handshake("127.0.0.1:8730", "/connect?" + query, ec);
  }
  ws.binary(true);
  // The first packet comes back as it was sent (a TLS device answers it
  // with its own header once the upgrade is done, and only then may the
  // page send more), then the messages come back whole.
  const std::string first = testdevice::PacketText(0x4e584e43);
  std::string sent;
  std::string got;
  auto readBack = [&](std::size_t want) {
    got.clear();
    while (!ec && got.size() < want) {
      beast::flat_buffer b;
      ws.read(b, ec);
      got += beast::buffers_to_string(b.cdata());
    }
  };
  if (!ec) ws.write(asio::buffer(first), ec);
  readBack(first.size());
  for (int i = 0; i < 4 && !ec; ++i) {
    const std::string msg(1000 + 3000 * i, static_cast<char>('a' + (seed + i) % 26));
    sent += msg;
    ws.write(asio::buffer(msg), ec);
  }
  readBack(sent.size());
  if (ec) return stopping.load();
  if (got != sent) return false;
  ws.close(websocket::close_code::normal, ec);
  return true;
}

// One request on a fresh connection to `at`; whether a reply came.
bool request(const tcp::endpoint& at, const std::string& raw) {
  asio::io_context cio;
  tcp::socket s(cio);
  boost::system::error_code ec;
  s.connect(at, ec);
  if (!ec) asio::write(s, asio::buffer(raw), ec);
  std::string got;
  if (!ec) asio::read(s, asio::dynamic_buffer(got), ec);
  return got.rfind("HTTP/1.1 ", 0) == 0;
}

TEST(WorkersTest, ManyRelaysBesideTheAgentsOwnWorkAndAStop) {
  testdevice::EchoDevices devices(asio::ip::address_v4::loopback());
  ASSERT_TRUE(devices.Up());
  const auto& cred = pairing::testing::AgentCredential();
  auto tls = *tlsconnect::ClientContext(cred.key.get(), cred.cert.get());

  server::testing::TestAgent agent;
  agent.workers = kAgentWorkers;
  server::Config cfg;
  cfg.Pair = slowPair;
  cfg.Browse = emptyBrowse;
  cfg.WrapTLS = [tls](tcp::socket s) -> std::shared_ptr<devicestream::DeviceStream> {
    return tlsconnect::Wrap(std::move(s), tls);
  };
  qrpair::Config qr;
  qr.Pair = slowPair;
  qr.Browse = emptyBrowse;
  qr.HasNetwork = [] { return true; };
  cfg.QR = qrpair::Manager::New(agent.executor(), std::move(qr));
  agent.Start(cfg);

  const std::string plain = "host=127.0.0.1&port=" + std::to_string(devices.PlainPort());
  const std::string tlsQuery = "host=127.0.0.1&port=" + std::to_string(devices.TlsPort()) + "&tls=1";
  // Read once: the listener closes while the pages still dial.
  const tcp::endpoint at = agent.Endpoint();
  std::atomic<bool> stopping = false;
  std::atomic<int> bad = 0, done = 0;
  std::vector<std::thread> pages;
  for (int p = 0; p < kPages; ++p) {
    pages.emplace_back([&, p] {
      for (int i = 0; i < kRelaysEach || (!stopping && i < 1000); ++i) {
        if (!relayOnce(at, (p + i) % 2 ? tlsQuery : plain, p * 31 + i, stopping)) {
          ++bad;
        }
        if (i == kRelaysEach - 1) ++done;
        if (stopping) return;
      }
    });
  }
  // The agent's own work, between and beside the relays.
  std::thread home([&] {
    const std::string head = "Host: 127.0.0.1:8730\r\nOrigin: " +
                             std::string(server::testing::kAllowedOrigin) + "\r\n";
    const std::string pair = R"({"host":"192.168.1.2","port":5555,"code":"123456"})";
    const std::string requests[] = {
        "POST /pair HTTP/1.1\r\n" + head + "Content-Length: " + std::to_string(pair.size()) +
            "\r\nConnection: close\r\n\r\n" + pair,
        "POST /pair/qr HTTP/1.1\r\n" + head + "Content-Length: 0\r\nConnection: close\r\n\r\n",
        "GET /discover?timeout=500 HTTP/1.1\r\n" + head + "Connection: close\r\n\r\n",
    };
    for (int i = 0; i < 300 && !stopping; ++i) {
      if (!request(at, requests[i % 3]) && !stopping) ++bad;
    }
  });
  // Stop once every page has had its relays, with the next ones under way.
  for (int i = 0; i < 3000 && done < kPages; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done.load(), kPages);
  EXPECT_GE(agent.WorkersRunning(), 2u);
  stopping = true;
  agent.Stop();
  for (auto& t : pages) t.join();
  home.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
