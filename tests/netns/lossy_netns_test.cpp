// Every path of the agent on a poor link to the phone: in namespaces of the
// test's own, 3% of the phone's packets are dropped at random each way and
// the link is held to 10 Mbit/s. The built agent must still find the phone
// by /scan and /discover, pair by code and by QR code, relay a few MiB
// intact both ways in the clear and through the TLS upgrade, and keep an
// idle relay open all along (keepalive makes no false close). See lab.hpp.
#include "lab.hpp"
#include "ns_io.hpp"

#include "support/echo_device.hpp"
#include "support/skip.hpp"
#include "support/fake_device.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <iostream>
#include <regex>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using testing_child::Child;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

constexpr const char* kOrigin = "http://lossy.netns.test";
constexpr unsigned short kAgentPort = 8730;  // inside the agent's own namespace
constexpr unsigned short kAdbPort = 5555;
constexpr std::uint32_t kCnxn = 0x4e584e43;
constexpr int kLossPercent = 3;

// Bytes that show any reordering, loss or corruption.
std::string pattern(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  for (auto& c : s) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return s;
}

using netlab::AsyncPage;

// Opens a relay from the page's thread (whose sockets live in the agent's
// namespace): the page's first packet goes out and comes back (from the TLS
// device once it has upgraded). nullptr when that failed.
asio::awaitable<std::shared_ptr<AsyncPage>> openRelay(std::string query) {
  auto [ws, ec] = co_await netlab::OpenRelayAsync({asio::ip::address_v4::loopback(), kAgentPort},
                                                  kOrigin, std::move(query));
  if (ec) co_return nullptr;
  const std::string first = testdevice::PacketText(kCnxn);
  auto [wec, wn] = co_await ws->async_write(asio::buffer(first), kUse);
  if (wec) co_return nullptr;
  beast::flat_buffer b;
  auto [rec, rn] = co_await ws->async_read(b, kUse);
  if (rec || beast::buffers_to_string(b.cdata()) != first) co_return nullptr;
  co_return ws;
}

// Sends `data` in 64 KiB messages while reading what comes back, until as
// many bytes came back or the relay ended: what came back.
asio::awaitable<std::string> echoThrough(std::shared_ptr<AsyncPage> ws, std::string data) {
  auto ex = co_await asio::this_coro::executor;
  auto writer = [](std::shared_ptr<AsyncPage> ws, std::shared_ptr<std::string> d) -> asio::awaitable<void> {
    for (std::size_t at = 0; at < d->size(); at += 64 * 1024) {
      const std::size_t n = std::min<std::size_t>(64 * 1024, d->size() - at);
      auto [ec, wn] = co_await ws->async_write(asio::buffer(d->data() + at, n), kUse);
      if (ec) co_return;
    }
  };
  auto shared = std::make_shared<std::string>(std::move(data));
  asio::co_spawn(ex, writer(ws, shared), asio::detached);
  std::string got;
  while (got.size() < shared->size()) {
    beast::flat_buffer b;
    auto [ec, n] = co_await ws->async_read(b, kUse);
    if (ec) break;
    got += beast::buffers_to_string(b.cdata());
  }
  co_return got;
}

class LossyNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = lab_.Create(); !why.empty()) TOVRIK_SKIP_LAB(why);
    ASSERT_TRUE(fs::exists(netlab::kNft)) << "nft is missing (scripts/setup.sh installs nftables)";
    ASSERT_TRUE(netlab::MakeLossy(lab_, kLossPercent, "10mbit"));
    // The agent's key is the one the TLS device trusts.
    const std::string why = agent_.Start(lab_, kAgentPort, kOrigin, "lossy", true);
    ASSERT_EQ(why, "");
  }
  void TearDown() override {
    responder_.reset();
    const std::string err = agent_.Stop();
    if (HasFailure()) std::cerr << "agent's standard error:\n" << err;
  }

  // A request from the page, made from inside the agent's namespace.
  netlab::PageReply request(http::verb method, const std::string& target,
                            const std::string& body = "") {
    return netlab::PageRequest(lab_.agent, kAgentPort, kOrigin, method, target, body);
  }

  // The phone's mDNS responder with `args`; true once it announces.
  bool announce(std::vector<std::string> args) {
    responder_ = netlab::StartResponder(lab_, std::move(args));
    const std::string why = netlab::ResponderReady(*responder_, 30s);
    if (!why.empty()) ADD_FAILURE() << why;
    return why.empty();
  }

  // A pairing device in the phone's namespace; its port.
  int pairingDevice(netlab::NsThread& phone, pairing::testing::DeviceConfig cfg) {
    return phone.Call([&] {
      auto d = std::make_shared<pairing::testing::FakeDevice>(
          phone.Io().get_executor(), cfg, asio::ip::make_address(netlab::kPhone));
      phone.Owned.push_back(d);
      return d->Port();
    });
  }

  netlab::Lab lab_;
  netlab::LabAgent agent_;
  std::unique_ptr<Child> responder_;
};

TEST_F(LossyNetnsTest, EveryPathHolds) {
  const auto started = Clock::now();
  auto took = [&] {
    return std::to_string(std::chrono::duration<double>(Clock::now() - started).count()) + " s";
  };
  testdevice::EchoDevices phoneAdb(asio::ip::make_address(netlab::kPhone), kAdbPort,
                                   [ns = lab_.phone] { return netlab::EnterNamespace(ns); });
  ASSERT_TRUE(phoneAdb.Up()) << "no echo devices in the phone's namespace";
  netlab::NsThread phone(lab_.phone);
  netlab::NsThread page(lab_.agent);
  ASSERT_TRUE(phone.Inside() && page.Inside());

  // A relay that stays idle all along: keepalive must not end it.
  auto idle = page.Call([&] {
    return asio::co_spawn(page.Io(), openRelay("host=192.168.77.20&port=5555"),
                          asio::use_future);
  }).get();
  ASSERT_TRUE(idle) << "the idle relay did not open";
  page.Call([&] {
    page.Owned.push_back(idle);  // goes after the page's thread
    return 0;
  });

  // /scan finds the phone's ADB port.
  const std::string device = R"({"host":"192.168.77.20","port":5555})";
  for (int i = 0; i < 2; ++i) {
    const auto r = request(http::verb::get, "/scan?port=5555");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(device), std::string::npos) << "scan " << i << ": " << r.body;
  }
  std::cout << "scans done after " << took() << "\n";

  // /discover finds both of the phone's services. The phone answers a
  // question at most once a second (RFC 6762 section 6), so a 3 s window
  // holds at most two chances for each answer and a 5 s one three. With the default
  // window, a run of the exe under Wine once lost both on this link.
  ASSERT_TRUE(announce({}));
  for (int i = 0; i < 2; ++i) {
    const auto r = request(http::verb::get, "/discover?timeout=5000");
    EXPECT_NE(r.body.find(R"({"name":"adb-R58M123ABC-abc123","host":"192.168.77.20","port":37111})"),
              std::string::npos)
        << "discover " << i << ": " << r.body;
    EXPECT_NE(r.body.find(R"({"name":"adb-R58M123ABC-xyz789","host":"192.168.77.20","port":41234})"),
              std::string::npos)
        << "discover " << i << ": " << r.body;
  }
  responder_.reset();
  std::cout << "discovery done after " << took() << "\n";

  // Pairing by code.
  const int codePort = pairingDevice(phone, {});
  EXPECT_EQ(request(http::verb::post, "/pair",
                    R"({"host":"192.168.77.20","port":)" + std::to_string(codePort) +
                        R"(,"code":"123456"})")
                .body,
            "{\"deviceName\":\"Pixel 7\",\"ok\":true}\n");
  std::cout << "pairing by code done after " << took() << "\n";

  // A few MiB each way, in the clear and through the TLS upgrade at once.
  const std::string clear = pattern(3 << 20, 1), secret = pattern(2 << 20, 2);
  auto bulk = page.Call([&] {
    auto run = [](std::string query, std::string data) -> asio::awaitable<std::string> {
      auto ws = co_await openRelay(std::move(query));
      if (!ws) co_return "relay did not open";
      auto got = co_await echoThrough(ws, std::move(data));
      co_await ws->async_close(websocket::close_code::normal, kUse);
      co_return got;
    };
    return std::make_pair(
        asio::co_spawn(page.Io(), run("host=192.168.77.20&port=5555", clear),
                       asio::use_future),
        asio::co_spawn(page.Io(),
                       run("host=192.168.77.20&port=" + std::to_string(phoneAdb.TlsPort()) +
                               "&tls=1",
                           secret),
                       asio::use_future));
  });
  ASSERT_EQ(bulk.first.wait_for(90s), std::future_status::ready);
  ASSERT_EQ(bulk.second.wait_for(30s), std::future_status::ready);
  const std::string gotClear = bulk.first.get(), gotSecret = bulk.second.get();
  EXPECT_EQ(gotClear.size(), clear.size());
  EXPECT_TRUE(gotClear == clear) << "the clear relay's bytes differ";
  EXPECT_EQ(gotSecret.size(), secret.size());
  EXPECT_TRUE(gotSecret == secret) << "the TLS relay's bytes differ";
  std::cout << "relays done after " << took() << "\n";

  // QR pairing: the phone scans the code, announces the session's service
  // and takes the password as its code.
  const auto qrStart = request(http::verb::post, "/pair/qr");
  std::smatch m;
  const std::regex form(R"re("id":"([a-z0-9]{16})".*WIFI:T:ADB;S:(tovrik-[0-9a-f]{8});P:([A-Za-z0-9]{12});;)re");
  ASSERT_TRUE(std::regex_search(qrStart.body, m, form)) << qrStart.body;
  const std::string id = m[1], service = m[2];
  pairing::testing::DeviceConfig qr;
  qr.code = m[3];
  qr.name = "Pixel 9 QR";
  const int qrPort = pairingDevice(phone, qr);
  ASSERT_TRUE(announce({"--pairing", service + ":" + std::to_string(qrPort)}));
  std::string state;
  for (int i = 0; i < 200; ++i) {
    state = request(http::verb::get, "/pair/qr/" + id).body;
    if (state != "{\"state\":\"waiting\"}\n") break;
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(state, "{\"deviceName\":\"Pixel 9 QR\",\"state\":\"paired\"}\n");
  std::cout << "QR pairing done after " << took() << "\n";

  // The idle relay is still there and still echoes.
  const std::string tail = "still here";
  auto last = page.Call([&] {
    return asio::co_spawn(page.Io(), echoThrough(idle, tail), asio::use_future);
  });
  ASSERT_EQ(last.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(last.get(), tail) << "the idle relay ended";
  std::cout << "poor link (" << testing_child::AgentPlatform() << "): every path held, "
            << took() << " in all\n";
  page.Call([&] {
    idle->next_layer().close();
    return 0;
  });
}

}  // namespace
