// Input from outside, on a real link: the agent under test (the Linux
// binary, or the exe under Wine) in the lab of lab.hpp.
// - Host texts: one listener on 0.0.0.0 in the agent's namespace, which
//   also holds the addresses a host text could be misread as (8.0.0.1 and
//   172.14.0.1, the octal readings), sees every connection the agent makes
//   and the address it was made to. Only the decimal reading may appear.
// - A flood of malformed mDNS packets from the phone's side of the link
//   during one browse: a line or two in the log, the browse on time, the
//   phone still found.
// - An adapter whose name is not UTF-8 and holds a terminal escape.
#include "lab.hpp"
#include "support/child.hpp"
#include "support/skip.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kOrigin = "http://input.netns.test";
constexpr int kAgentPort = 8730;   // inside the agent's own namespace
constexpr int kDevicePort = 47001;  // where the listener waits

// Every address a connection to the listener was made to.
struct seen {
  std::mutex mu;
  std::vector<std::string> to;
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(to, {});
  }
};

asio::awaitable<void> acceptAll(std::shared_ptr<tcp::acceptor> acc, std::shared_ptr<seen> s) {
  for (;;) {
    auto [ec, sock] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    boost::system::error_code lec;
    const auto local = sock.local_endpoint(lec);
    if (!lec) {
      std::lock_guard lock(s->mu);
      s->to.push_back(local.address().to_string());
    }
    sock.close(lec);  // no device here: the pairing or relay fails, as it may
  }
}

std::string queryEscaped(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

class InputNetnsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lab_ = new netlab::Lab;
    if (std::string why = lab_->Create(); !why.empty()) {
      skip_ = why;
      return;
    }
    // The decimal readings, the octal ones and 0.0.0.0 all lead here.
    for (const char* a : {"10.0.0.1", "172.16.0.1", "192.168.10.1", "8.0.0.1", "172.14.0.1"}) {
      if (!netlab::sh(std::string(netlab::kIp) + " -n " + lab_->agent + " addr add " + a +
                      "/32 dev lo")) {
        setUpFailure_ += std::string("cannot add ") + a + "; ";
      }
    }
    listener_ = new netlab::NsThread(lab_->agent);
    seen_ = std::make_shared<seen>();
    listener_->Call([&] {
      auto acc = std::make_shared<tcp::acceptor>(
          listener_->Io(), tcp::endpoint(asio::ip::address_v4::any(), kDevicePort));
      listener_->Owned.push_back(acc);
      asio::co_spawn(listener_->Io(), acceptAll(acc, seen_), asio::detached);
      return 0;
    });
    agent_ = new netlab::LabAgent;
    setUpFailure_ += agent_->Start(*lab_, kAgentPort, kOrigin, "input");
  }
  static void TearDownTestSuite() {
    if (agent_) {
      const std::string err = agent_->Stop();
      if (!setUpFailure_.empty()) std::cerr << "agent's standard error:\n" << err;
    }
    delete agent_;
    delete listener_;
    seen_.reset();
    delete lab_;
  }
  void SetUp() override {
    if (!skip_.empty()) TOVRIK_SKIP_LAB(skip_);
    ASSERT_EQ(setUpFailure_, "");
  }

  // The addresses the listener saw connections to, once `want` is among
  // them or `limit` has passed.
  static std::vector<std::string> connections(const std::string& want, std::chrono::milliseconds limit) {
    std::vector<std::string> got;
    const auto until = Clock::now() + limit;
    for (int i = 0; i < 200 && Clock::now() < until; ++i) {
      auto more = seen_->take();
      got.insert(got.end(), more.begin(), more.end());
      if (!want.empty() && std::find(got.begin(), got.end(), want) != got.end()) break;
      std::this_thread::sleep_for(20ms);
    }
    return got;
  }

  // The status line's code of a WebSocket upgrade to /connect, and the
  // connections the listener saw while the page stayed (until `want` came,
  // or `wait` passed).
  static std::pair<int, std::vector<std::string>> connectTo(const std::string& host,
                                                            const std::string& want,
                                                            std::chrono::milliseconds wait) {
    return netlab::InNamespace(lab_->agent, [&]() -> std::pair<int, std::vector<std::string>> {
      asio::io_context io;
      tcp::socket s(io);
      s.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(kAgentPort)});
      const std::string req = "GET /connect?host=" + queryEscaped(host) + "&port=" +
                              std::to_string(kDevicePort) +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + kOrigin +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
      asio::write(s, asio::buffer(req));
      std::string got;
      boost::system::error_code ec;
      asio::read_until(s, asio::dynamic_buffer(got), "\r\n", ec);
      int status = 0;
      if (got.rfind("HTTP/1.1 ", 0) == 0 && got.size() >= 12) status = std::stoi(got.substr(9, 3));
      return {status, connections(want, wait)};  // the page still open: the relay dials
    });
  }

  static inline netlab::Lab* lab_ = nullptr;
  static inline netlab::NsThread* listener_ = nullptr;
  static inline std::shared_ptr<seen> seen_;
  static inline netlab::LabAgent* agent_ = nullptr;
  static inline std::string skip_, setUpFailure_;
};

struct hostCase {
  std::string host;
  std::string decimal;  // empty: refused
};

const std::vector<hostCase>& hostCases() {
  static const std::vector<hostCase> kCases = {
      {"010.0.0.1", "10.0.0.1"},          {"172.016.0.1", "172.16.0.1"},
      {"192.168.010.1", "192.168.10.1"},  {"010.000.000.001", "10.0.0.1"},
      {"10.0.0.1.", ""},                  {" 10.0.0.1", ""},
      {"10.0.0.1 ", ""},                  {"10.0.0.1%00", ""},
      {std::string("10.0.0.1\0", 9), ""}, {"0x0a.0.0.1", ""},
      {"0xa000001", ""},                  {"10.0.1", ""},
      {"0010.0.0.1", ""},                 {"::ffff:10.0.0.1", ""},
      {"[::ffff:10.0.0.1]", ""},          {"::1", ""},
      {"8.0.0.1", ""},                    {"172.14.0.1", ""},
      {"0.0.0.0", ""},                    {"localhost", ""},
  };
  return kCases;
}

// /pair, /connect and /diagnose: a host that passes is dialled at its
// decimal reading; one that does not is refused before anything is dialled.
TEST_F(InputNetnsTest, EveryRouteDialsTheDecimalReadingOnly) {
  for (const auto& c : hostCases()) {
    SCOPED_TRACE(testing::PrintToString(c.host));
    const bool passes = !c.decimal.empty();
    const std::vector<std::string> only =
        passes ? std::vector<std::string>{c.decimal} : std::vector<std::string>{};
    auto expectOnly = [&](const char* route, const std::vector<std::string>& got) {
      std::set<std::string> distinct(got.begin(), got.end());
      EXPECT_EQ(std::vector<std::string>(distinct.begin(), distinct.end()), only) << route;
    };
    const auto wait = passes ? 3000ms : 200ms;

    const std::string body = R"({"host":)" + json::serialize(json::string(c.host)) +
                             R"(,"port":)" + std::to_string(kDevicePort) + R"(,"code":"123456"})";
    const auto pair = netlab::PageRequest(lab_->agent, kAgentPort, kOrigin, http::verb::post,
                                          "/pair", body);
    EXPECT_EQ(pair.status, 200);
    if (passes) {
      EXPECT_EQ(pair.body.find("bad-request"), std::string::npos) << pair.body;
    } else {
      EXPECT_EQ(pair.body, "{\"error\":\"bad-request\",\"ok\":false}\n");
    }
    expectOnly("/pair", connections(c.decimal, wait));

    const auto [status, relayed] = connectTo(c.host, c.decimal, wait);
    EXPECT_EQ(status, passes ? 101 : 400);
    expectOnly("/connect", relayed);

    const auto diag = netlab::PageRequest(
        lab_->agent, kAgentPort, kOrigin, http::verb::get,
        "/diagnose?timeout=500&port=" + std::to_string(kDevicePort) + "&host=" + queryEscaped(c.host));
    if (passes) {
      EXPECT_EQ(diag.status, 200);
      boost::system::error_code ec;
      const auto v = json::parse(diag.body, ec);
      ASSERT_FALSE(ec) << diag.body;
      const auto* d = v.as_object().if_contains("device");
      ASSERT_TRUE(d) << diag.body;
      EXPECT_EQ(d->at("host").as_string(), c.decimal);
      EXPECT_EQ(d->at("probe").as_string(), "open");
    } else {
      EXPECT_EQ(diag.status, 400);
      EXPECT_EQ(diag.body, "{\"error\":\"bad-host\"}\n");
    }
    expectOnly("/diagnose", connections(c.decimal, wait));
  }
}

// -diagnose -host: the same reading. Each passing run lasts its 3 s window,
// so the table is cut to the cases a command line can carry.
TEST_F(InputNetnsTest, CommandLineDialsTheDecimalReadingOnly) {
  const auto wine = agent_->Dir() / "wine";
  // 192.168.77.1 is the agent's own address on the lab's second network.
  const std::vector<hostCase> kCases = {
      {"010.0.0.1", "10.0.0.1"}, {"192.168.077.001", "192.168.77.1"}, {"10.0.0.1.", ""},
      {"0x0a.0.0.1", ""},        {" 10.0.0.1", ""},                   {"172.14.0.1", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.host);
    auto cli = testing_child::StartAgentProcess(
        {"-diagnose", "-host", c.host, "-port", std::to_string(kDevicePort)}, {}, lab_->agent, wine);
    const int status = cli->Wait(60s);
    const std::string out = testing_child::AgentText(cli->Stdout());
    const auto got = connections({}, 100ms);
    if (c.decimal.empty()) {
      EXPECT_EQ(status, 2) << out;
      EXPECT_EQ(got, std::vector<std::string>{});
      continue;
    }
    EXPECT_EQ(status, 0) << cli->Stderr();
    EXPECT_NE(out.find("Phone " + c.decimal + ":" + std::to_string(kDevicePort) + ": open"),
              std::string::npos)
        << out;
    EXPECT_EQ(got, std::vector<std::string>{c.decimal});
  }
}

// An adapter whose name is not UTF-8 and holds a terminal escape: the JSON
// report is valid UTF-8 (a strict parser takes it), and the text report
// shows the escape escaped.
TEST_F(InputNetnsTest, AdapterNameThatIsNotText) {
  const std::string name = "e\xff\x1b[7m";
  const std::string ip = std::string(netlab::kIp) + " -n " + lab_->agent;
  // A veth pair: this kernel has no dummy links. Both ends up, so it
  // counts as an adapter with a network.
  ASSERT_TRUE(netlab::sh(ip + " link add name '" + name + "' type veth peer name tvdnamepeer"));
  ASSERT_TRUE(netlab::sh(ip + " addr add 10.99.0.1/24 dev '" + name + "'"));
  ASSERT_TRUE(netlab::sh(ip + " link set tvdnamepeer up"));
  ASSERT_TRUE(netlab::sh(ip + " link set '" + name + "' up"));

  const auto r =
      netlab::PageRequest(lab_->agent, kAgentPort, kOrigin, http::verb::get, "/diagnose?timeout=500");
  EXPECT_EQ(r.status, 200);
  boost::system::error_code ec;
  const auto v = json::parse(r.body, ec);  // refuses invalid UTF-8
  ASSERT_FALSE(ec) << ec.message();
  bool listed = false;
  for (const auto& i : v.at("interfaces").as_array()) {
    listed = listed || i.at("name").as_string() == "e\xEF\xBF\xBD\x1b[7m";
  }
  // Wine names adapters its own way; the Linux build shows the name as the
  // system gave it, its one invalid byte replaced.
  if (!testing_child::AgentIsWindows()) EXPECT_TRUE(listed) << r.body;

  auto cli = testing_child::StartAgentProcess({"-diagnose"}, {}, lab_->agent, agent_->Dir() / "wine");
  ASSERT_EQ(cli->Wait(60s), 0) << cli->Stderr();
  const std::string out = cli->Stdout();
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  if (!testing_child::AgentIsWindows()) {
    EXPECT_NE(out.find("- e\xEF\xBF\xBD\\x1b[7m: "), std::string::npos) << out;
  }
  netlab::sh(ip + " link del '" + name + "'");
}

// Malformed mDNS packets: a pointer to itself, a pointer forward, and a
// record count of 65535 with nothing behind it.
std::vector<std::vector<std::uint8_t>> malformed() {
  const std::vector<std::uint8_t> answer = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  auto self = answer, forward = answer, count = answer;
  self.insert(self.end(), {0xC0, 12, 0, 12, 0, 1, 0, 0, 0, 120, 0, 0});
  forward.insert(forward.end(), {0xC0, 40, 0, 12, 0, 1, 0, 0, 0, 120, 0, 0});
  count[6] = 0xFF, count[7] = 0xFF;
  count.insert(count.end(), {3, 'a', 'b', 'c', 0});
  return {self, forward, count};
}

// A few thousand malformed packets from the phone's side of the link during
// one /discover: the browse ends on time, the phone (whose real responder
// answers among them) is found, and the log holds a line or two, not one
// per packet. An agent of its own, so that its log holds this browse alone.
TEST(InputNetnsFloodTest, MalformedPacketsAreCountedNotLogged) {
  netlab::Lab lab;
  if (std::string why = lab.Create(); !why.empty()) TOVRIK_SKIP_LAB(why);
  auto phone = netlab::StartResponder(lab, {"--listen", "5555"});
  ASSERT_EQ(netlab::ResponderReady(*phone, 20s), "");
  netlab::LabAgent agent;
  ASSERT_EQ(agent.Start(lab, kAgentPort, kOrigin, "flood"), "");

  constexpr int kPackets = 3000;
  std::atomic<int> sent{0};
  std::thread flood([&] {
    if (!netlab::EnterNamespace(lab.phone)) return;
    asio::io_context io;
    asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address_v4(netlab::kPhone), 0));
    s.set_option(asio::ip::multicast::outbound_interface(asio::ip::make_address_v4(netlab::kPhone)));
    s.set_option(asio::ip::multicast::enable_loopback(false));  // not to the phone's own responder
    s.set_option(asio::ip::multicast::hops(255));
    const asio::ip::udp::endpoint group(asio::ip::make_address_v4("224.0.0.251"), 5353);
    const auto packets = malformed();
    std::this_thread::sleep_for(200ms);  // the browse has begun
    // 100 packets every 40 ms: 1.2 s of it, within the browse's 3 s.
    for (int i = 0; i < kPackets; ++i) {
      boost::system::error_code ec;
      s.send_to(asio::buffer(packets[i % packets.size()]), group, 0, ec);
      if (!ec) ++sent;
      if (i % 100 == 99) std::this_thread::sleep_for(40ms);
    }
  });
  const auto started = Clock::now();
  const auto r = netlab::PageRequest(lab.agent, kAgentPort, kOrigin, http::verb::get,
                                     "/discover?timeout=3000");
  const auto took = Clock::now() - started;
  flood.join();
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"host\":\"192.168.77.20\",\"port\":37111"), std::string::npos) << r.body;
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 5s);
  EXPECT_GT(sent.load(), kPackets / 2);

  const std::string err = testing_child::AgentText(agent.Stop());
  std::istringstream lines(err);
  std::vector<std::string> mdnsLines;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" mdns: ") != std::string::npos) mdnsLines.push_back(line);
  }
  // Two browses (the connect and the pairing service), each a closing line
  // and a line for each kind of failure counted.
  EXPECT_LE(mdnsLines.size(), 6u) << err.substr(0, 4000);
  bool counted = false;
  for (const auto& l : mdnsLines) {
    const auto at = l.find("Failed to unpack packet: ");
    if (at == std::string::npos) continue;
    counted = true;
    EXPECT_NE(l.find(" times in this browse, from 192.168.77.20)"), std::string::npos) << l;
    std::cout << "counted: " << l.substr(at) << "\n";
  }
  EXPECT_TRUE(counted) << err.substr(0, 4000);
}

}  // namespace
