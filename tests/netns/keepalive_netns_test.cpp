// A phone that vanishes without a word: the built agent relays to echoing
// devices in namespaces of the test's own, then the phone's namespace drops
// every packet. Each relay to it must end with 1011 "error" within 15 s,
// whether the page is idle or sending (not under Wine, see below), in the
// clear and through the TLS upgrade; relays to a device that stays on the
// network (the gateway's namespace) still echo after 30 s without traffic.
// A pairing stalled past its handshake ends as a time-out within 15 s. A
// device that stays but reads nothing for 30 s while the page sends 4 MiB
// (its receive window closed all that time) keeps its relay and then gets
// every byte. See lab.hpp.
#include "lab.hpp"
#include "ns_io.hpp"

#include "support/echo_device.hpp"
#include "support/skip.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <future>
#include <iostream>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

constexpr const char* kOrigin = "http://keepalive.netns.test";
constexpr unsigned short kAgentPort = 8730;  // inside the agent's own namespace
constexpr std::uint32_t kCnxn = 0x4e584e43;

// One relay as its page sees it. Touched only on the page's thread.
struct pageRelay {
  std::string name;
  std::string query;
  std::shared_ptr<netlab::AsyncPage> ws;  // once open
  std::string got;  // every byte received after the first echo
  std::string out;  // a message on its way to the device
  bool ready = false;
  std::string failed;  // why it never became ready
  bool closed = false;
  int code = -1;
  std::string reason;
  Clock::time_point closedAt;
};

// Opens the page's relay; false, with the reason in r->failed, when it
// does not open.
asio::awaitable<bool> openRelay(const std::shared_ptr<pageRelay>& r) {
  auto [opened, oec] = co_await netlab::OpenRelayAsync(
      {asio::ip::address_v4::loopback(), kAgentPort}, kOrigin, r->query);
  if (oec) {
    r->failed = "open: " + oec.message();
    co_return false;
  }
  r->ws = opened;
  co_return true;
}

// Reads what comes into r->got until the agent ends the relay, then
// records when and how it ended.
asio::awaitable<void> readUntilClosed(std::shared_ptr<pageRelay> r) {
  for (;;) {
    beast::flat_buffer b;
    auto [ec, n] = co_await r->ws->async_read(b, kUse);
    if (ec) break;
    r->got += beast::buffers_to_string(b.cdata());
  }
  r->closed = true;
  r->closedAt = Clock::now();
  r->code = r->ws->reason().code == websocket::close_code::none ? -1 : r->ws->reason().code;
  r->reason = std::string(r->ws->reason().reason.c_str());
}

// Opens the relay, checks one echo, then reads until the agent ends it.
asio::awaitable<void> runPage(std::shared_ptr<pageRelay> r) {
  if (!co_await openRelay(r)) co_return;
  auto& ws = *r->ws;
  // The page's first packet comes back (from the TLS device once it has
  // upgraded); then one echo.
  for (const std::string& msg : {testdevice::PacketText(kCnxn), std::string("hello")}) {
    co_await ws.async_write(asio::buffer(msg), kUse);
    std::string echoed;
    for (int i = 0; i < 100 && echoed.size() < msg.size(); ++i) {
      beast::flat_buffer b;
      auto [ec, n] = co_await ws.async_read(b, kUse);
      if (ec) break;
      echoed += beast::buffers_to_string(b.cdata());
    }
    if (echoed != msg) {
      r->failed = "first echoes: got " + std::to_string(echoed.size()) + " bytes";
      co_return;
    }
  }
  r->ready = true;
  co_await readUntilClosed(r);
}

// Sends 1 KiB every 100 ms until the relay ends (at most 60 s).
asio::awaitable<void> keepSending(std::shared_ptr<pageRelay> r) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  const std::string chunk(1024, 's');
  for (int i = 0; i < 600 && !r->closed; ++i) {
    auto [ec, n] = co_await r->ws->async_write(asio::buffer(chunk), kUse);
    if (ec) co_return;
    tick.expires_after(100ms);
    co_await tick.async_wait(kUse);
  }
}

// The bytes the page sends to the stalled device: a pattern that shows a
// byte lost, doubled or moved.
char patternAt(std::size_t i) { return static_cast<char>('a' + i % 23); }
constexpr std::size_t kStalledBytes = 4 << 20;
constexpr auto kStall = 30s;

// A device that is there but busy: takes the connection, reads nothing for
// kStall, then reads what the page sent and answers with what it got.
asio::awaitable<void> stallThenRead(std::shared_ptr<tcp::acceptor> acc) {
  auto [aec, s] = co_await acc->async_accept(kUse);
  if (aec) co_return;
  asio::steady_timer stall(s.get_executor(), kStall);
  co_await stall.async_wait(kUse);
  std::vector<char> buf(64 * 1024);
  std::size_t got = 0;
  bool intact = true;
  while (got < kStalledBytes) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUse);
    if (ec) break;
    for (std::size_t i = 0; i < n; ++i) intact = intact && buf[i] == patternAt(got + i);
    got += n;
  }
  const std::string answer = "got " + std::to_string(got) + (intact ? " intact" : " corrupted");
  co_await asio::async_write(s, asio::buffer(answer), kUse);
}

// The page of the stalled device: sends kStalledBytes in 64 KiB messages,
// then reads until the relay ends.
asio::awaitable<void> sendToStalled(std::shared_ptr<pageRelay> r) {
  if (!co_await openRelay(r)) co_return;
  r->ready = true;
  std::string msg(64 * 1024, 0);
  for (std::size_t sent = 0; sent < kStalledBytes; sent += msg.size()) {
    for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = patternAt(sent + i);
    auto [ec, n] = co_await r->ws->async_write(asio::buffer(msg), kUse);
    if (ec) break;
  }
  co_await readUntilClosed(r);
}

class KeepaliveNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = lab_.Create(); !why.empty()) TOVRIK_SKIP_LAB(why);
    ASSERT_TRUE(fs::exists(netlab::kNft)) << "nft is missing (scripts/setup.sh installs nftables)";
    // The agent's key is the one the TLS devices trust.
    const std::string why = agent_.Start(lab_, kAgentPort, kOrigin, "keepalive", true);
    ASSERT_EQ(why, "");
  }
  void TearDown() override {
    const std::string err = agent_.Stop();
    if (HasFailure()) std::cerr << "agent's standard error:\n" << err;
  }

  netlab::Lab lab_;
  netlab::LabAgent agent_;
};

TEST_F(KeepaliveNetnsTest, VanishedPhoneEndsItsRelaysAndAPhoneThatStaysKeepsThem) {
  auto enter = [](std::string ns) { return [ns] { return netlab::EnterNamespace(ns); }; };
  testdevice::EchoDevices phone(asio::ip::make_address(netlab::kPhone), 0, enter(lab_.phone));
  testdevice::EchoDevices stays(asio::ip::make_address(netlab::kGateway), 0, enter(lab_.gw));
  ASSERT_TRUE(phone.Up() && stays.Up()) << "no echo devices in the lab";
  netlab::NsThread page(lab_.agent);
  ASSERT_TRUE(page.Inside());

  auto relay = [](std::string name, const char* host, int port, bool tls) {
    auto r = std::make_shared<pageRelay>();
    r->name = std::move(name);
    r->query = std::string("host=") + host + "&port=" + std::to_string(port) + (tls ? "&tls=1" : "");
    return r;
  };
  std::vector<std::shared_ptr<pageRelay>> vanishing = {
      relay("clear, page idle", netlab::kPhone, phone.PlainPort(), false),
      relay("tls, page idle", netlab::kPhone, phone.TlsPort(), true),
  };
  // While the page sends, the data waits for an acknowledgement and no
  // keepalive probe goes out: TCP_MAXRT bounds that wait on Windows. Wine 8
  // refuses TCP_MAXRT, so under Wine the kernel's own retransmission limit
  // (about 15 minutes) would decide; the platform test checks the value.
  if (testing_child::AgentIsWindows()) {
    std::cout << "not shown under Wine: a vanished phone while the page sends (no TCP_MAXRT)\n";
  } else {
    vanishing.push_back(relay("clear, page sending", netlab::kPhone, phone.PlainPort(), false));
    vanishing.push_back(relay("tls, page sending", netlab::kPhone, phone.TlsPort(), true));
  }
  const std::vector<std::shared_ptr<pageRelay>> staying = {
      relay("clear, device stays", netlab::kGateway, stays.PlainPort(), false),
      relay("tls, device stays", netlab::kGateway, stays.TlsPort(), true),
  };
  std::vector<std::shared_ptr<pageRelay>> all = vanishing;
  all.insert(all.end(), staying.begin(), staying.end());
  page.Call([&] {
    for (auto& r : all) asio::co_spawn(page.Io(), runPage(r), asio::detached);
    return 0;
  });
  // The device that stalls lives beside the one that stays.
  netlab::NsThread busy(lab_.gw);
  ASSERT_TRUE(busy.Inside());
  const int stalledPort = busy.Call([&] {
    auto acc = std::make_shared<tcp::acceptor>(
        busy.Io(), tcp::endpoint(asio::ip::make_address(netlab::kGateway), 0));
    asio::co_spawn(busy.Io(), stallThenRead(acc), asio::detached);
    return static_cast<int>(acc->local_endpoint().port());
  });
  auto stalled = relay("device stalls for 30 s", netlab::kGateway, stalledPort, false);
  const auto stallStarted = Clock::now();
  page.Call([&] {
    asio::co_spawn(page.Io(), sendToStalled(stalled), asio::detached);
    return 0;
  });
  // A pairing that has passed its handshake when the phone vanishes: the
  // page hears "timeout" within seconds, not at the session's 25 s limit.
  netlab::NsThread phoneThread(lab_.phone);
  ASSERT_TRUE(phoneThread.Inside());
  auto agentSpoke = std::make_shared<std::promise<void>>();
  const int pairPort = phoneThread.Call([&] {
    pairing::testing::DeviceConfig cfg;
    cfg.fault = pairing::testing::Fault::kStallAfterHandshake;
    cfg.afterAgentBytes = [agentSpoke] { agentSpoke->set_value(); };
    auto d = std::make_shared<pairing::testing::FakeDevice>(
        phoneThread.Io().get_executor(), cfg, asio::ip::make_address(netlab::kPhone));
    phoneThread.Owned.push_back(d);
    return d->Port();
  });
  auto pairReply = std::async(std::launch::async, [&] {
    const std::string body =
        R"({"host":"192.168.77.20","port":)" + std::to_string(pairPort) + R"(,"code":"123456"})";
    auto reply = netlab::PageRequest(lab_.agent, kAgentPort, kOrigin, beast::http::verb::post,
                                     "/pair", body);
    return std::make_pair(reply.body, Clock::now());
  });
  // The agent's first message after the handshake has reached the device,
  // and the device's acknowledgement is out (a delayed one waits up to
  // 200 ms): from the drop on, the agent waits for an answer with nothing
  // unacknowledged, which keepalive alone must notice. (Data the device
  // never acknowledged is bounded by TCP_USER_TIMEOUT or TCP_MAXRT, which
  // Wine does not honour.)
  ASSERT_EQ(agentSpoke->get_future().wait_for(30s), std::future_status::ready);
  std::this_thread::sleep_for(300ms);

  auto settled = [&](auto done, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (!page.Call(done) && Clock::now() < until) std::this_thread::sleep_for(50ms);
  };
  settled([&] {
    for (auto& r : all) {
      if (!r->ready && r->failed.empty()) return false;
    }
    return true;
  }, 30s);
  page.Call([&] {
    for (auto& r : all) EXPECT_TRUE(r->ready) << r->name << ": " << r->failed;
    return 0;
  });
  if (HasFailure()) return;
  const auto quietSince = Clock::now();

  ASSERT_TRUE(netlab::DropEverything(lab_));
  const auto dropped = Clock::now();
  page.Call([&] {
    for (auto& r : vanishing) {
      if (r->name.find("sending") != std::string::npos) {
        asio::co_spawn(page.Io(), keepSending(r), asio::detached);
      }
    }
    return 0;
  });
  settled([&] {
    for (auto& r : vanishing) {
      if (!r->closed) return false;
    }
    return true;
  }, 25s);

  page.Call([&] {
    for (auto& r : vanishing) {
      SCOPED_TRACE(r->name);
      if (!r->closed) {
        ADD_FAILURE() << "still open 25 s after the phone vanished";
        continue;
      }
      const auto took = std::chrono::duration<double>(r->closedAt - dropped).count();
      EXPECT_EQ(r->code, 1011);
      EXPECT_EQ(r->reason, "error");
      EXPECT_LE(took, 15.0);
      std::cout << "vanished phone (" << testing_child::AgentPlatform() << "), " << r->name
                << ": " << r->code << " \"" << r->reason << "\" after " << took << " s\n";
    }
    for (auto& r : staying) EXPECT_FALSE(r->closed) << r->name << " ended with " << r->code;
    return 0;
  });
  ASSERT_EQ(pairReply.wait_until(dropped + 15s), std::future_status::ready)
      << "the pairing did not end within 15 s";
  const auto [pairBody, pairedAt] = pairReply.get();
  const auto pairTook = std::chrono::duration<double>(pairedAt - dropped).count();
  EXPECT_EQ(pairBody, "{\"error\":\"timeout\",\"ok\":false}\n");
  std::cout << "vanished phone (" << testing_child::AgentPlatform() << "), pairing: answered by "
            << pairTook << " s\n";

  // The device that stayed has carried nothing for 30 s; it still echoes.
  std::this_thread::sleep_until(quietSince + 30s);
  page.Call([&] {
    for (auto& r : staying) {
      r->out = "still here";
      r->ws->async_write(asio::buffer(r->out), [](auto, auto) {});
    }
    return 0;
  });
  settled([&] {
    for (auto& r : staying) {
      if (r->got != "still here" && !r->closed) return false;
    }
    return true;
  }, 10s);
  page.Call([&] {
    for (auto& r : staying) {
      EXPECT_EQ(r->got, "still here") << r->name;
      EXPECT_FALSE(r->closed) << r->name << " ended with " << r->code;
    }
    return 0;
  });

  // The stalled device has read again after its 30 s and answered through
  // the relay, which was never cut.
  const std::string wantAnswer = "got " + std::to_string(kStalledBytes) + " intact";
  settled([&] { return stalled->got == wantAnswer || stalled->closed; }, 15s);
  page.Call([&] {
    EXPECT_TRUE(stalled->ready) << stalled->failed;
    EXPECT_EQ(stalled->got, wantAnswer);
    if (stalled->closed) {
      const auto after = std::chrono::duration<double>(stalled->closedAt - stallStarted).count();
      EXPECT_NE(stalled->code, 1011) << "cut after " << after << " s";
    }
    std::cout << "device stalled for 30 s (" << testing_child::AgentPlatform() << "): "
              << (stalled->got.empty() ? "nothing" : stalled->got) << "\n";
    return 0;
  });
}

}  // namespace
