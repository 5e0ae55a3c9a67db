// "Why is my phone not found?" on a real link: the agent under test (the
// Linux binary, or the exe under Wine) in the lab of lab.hpp, with a phone
// (a real mDNS responder and an ADB port) on the agent's second network and
// a printer (a responder with _ipp._tcp alone) on its first. Each scenario
// changes the lab (nft rules, addresses, routes, extra adapters), asks
// /diagnose once and checks the first finding; one agent serves them all.
#include "lab.hpp"
#include "support/child.hpp"
#include "support/skip.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kOrigin = "http://diagnose.netns.test";
constexpr int kAgentPort = 8730;  // inside the agent's own namespace
constexpr const char* kPrinter = netlab::kGateway;

class DiagnoseNetnsTest : public ::testing::Test {
 protected:
  // One lab, one phone, one printer and one agent for every test here:
  // under Wine each start of the agent costs seconds.
  static void SetUpTestSuite() {
    lab_ = new netlab::Lab;
    if (std::string why = lab_->Create(); !why.empty()) {
      skip_ = why;
      return;
    }
    phone_ = netlab::StartResponder(*lab_, {"--listen", "5555"}).release();
    printer_ = netlab::StartResponder(*lab_, {"--printer-only"}, lab_->gw, kPrinter).release();
    for (auto* r : {phone_, printer_}) {
      if (std::string why = netlab::ResponderReady(*r, 20s); !why.empty()) setUpFailure_ += why;
    }
    agent_ = new netlab::LabAgent;
    setUpFailure_ += agent_->Start(*lab_, kAgentPort, kOrigin, "diagnose");
  }
  static void TearDownTestSuite() {
    if (agent_) {
      const std::string err = agent_->Stop();
      if (!setUpFailure_.empty()) std::cerr << "agent's standard error:\n" << err;
    }
    delete agent_;
    delete phone_;
    delete printer_;
    delete lab_;
  }
  void SetUp() override {
    if (!skip_.empty()) TOVRIK_SKIP_LAB(skip_);
    ASSERT_EQ(setUpFailure_, "");
    ASSERT_TRUE(std::filesystem::exists(netlab::kNft)) << "nft is missing";
  }

  // `cmd` with {agent}, {gw} and {phone} replaced by the lab's namespaces,
  // run quietly; true when it succeeded.
  static bool run(std::string cmd) {
    for (const auto& [key, ns] : {std::pair<std::string, std::string>{"{agent}", lab_->agent},
                                  {"{gw}", lab_->gw},
                                  {"{phone}", lab_->phone}}) {
      for (auto at = cmd.find(key); at != std::string::npos; at = cmd.find(key)) {
        cmd.replace(at, key.size(), ns);
      }
    }
    return netlab::sh(cmd);
  }
  static bool runAll(const std::vector<std::string>& cmds) {
    bool ok = true;
    for (const auto& c : cmds) ok = run(c) && ok;
    return ok;
  }
  // A filter of the agent's (or the phone's) incoming packets, as table
  // inet diag; dropped again by kDropFilter.
  static std::string filter(const std::string& ns, const std::string& rule) {
    return netlab::Nft(ns, "table inet diag {\n  chain in { type filter hook input priority 0; " +
                               rule + " }\n}")
               ? ""
               : "nft refused: " + rule;
  }

  // GET /diagnose<query> from a page in the agent's namespace: the report,
  // and how long it took.
  static std::pair<json::object, Clock::duration> diagnose(const std::string& query) {
    const auto started = Clock::now();
    const auto r = netlab::PageRequest(lab_->agent, kAgentPort, kOrigin, http::verb::get,
                                       "/diagnose" + query);
    const auto took = Clock::now() - started;
    EXPECT_EQ(r.status, 200) << r.body;
    boost::system::error_code ec;
    json::value v = json::parse(r.body, ec);
    if (ec || !v.is_object()) {
      ADD_FAILURE() << "not a JSON object: " << r.body;
      return {json::object{}, took};
    }
    return {v.as_object(), took};
  }

  static inline netlab::Lab* lab_ = nullptr;
  static inline testing_child::Child* phone_ = nullptr;
  static inline testing_child::Child* printer_ = nullptr;
  static inline netlab::LabAgent* agent_ = nullptr;
  static inline std::string skip_, setUpFailure_;
};

std::vector<std::string> codes(const json::object& report, bool blockingOnly = false) {
  std::vector<std::string> out;
  if (const auto* f = report.if_contains("findings"); f && f->is_array()) {
    for (const auto& x : f->as_array()) {
      if (blockingOnly && !x.at("blocking").as_bool()) continue;
      out.emplace_back(x.at("code").as_string());
    }
  }
  return out;
}

const json::object* adapter(const json::object& report, const char* name) {
  for (const auto& i : report.at("interfaces").as_array()) {
    if (i.at("name").as_string() == name) return &i.as_object();
  }
  return nullptr;
}

bool heard(const json::object& report, const char* name, const char* service) {
  const json::object* a = adapter(report, name);
  if (!a) return false;
  for (const auto& s : a->at("mdns").at("services").as_array()) {
    if (s.as_string() == service) return true;
  }
  return false;
}

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// A UDP socket on 5353 without address reuse, in namespace `ns`, held until
// the object goes: another program that keeps the mDNS port to itself.
class PortHolder {
 public:
  explicit PortHolder(const std::string& ns) : thread_(ns) {
    bound_ = thread_.Call([this] {
      boost::system::error_code ec;
      sock_.open(asio::ip::udp::v4(), ec);
      if (!ec) sock_.bind({asio::ip::address_v4::any(), 5353}, ec);
      return !ec;
    });
  }
  ~PortHolder() {
    thread_.Call([this] {
      boost::system::error_code ignored;
      sock_.close(ignored);
      return true;
    });
  }
  bool Bound() const { return bound_; }

 private:
  netlab::NsThread thread_;
  asio::ip::udp::socket sock_{thread_.Io()};
  bool bound_ = false;
};

// Each cause the lab can show, and the first finding it must give. An empty
// `first`: no finding that blocks.
TEST_F(DiagnoseNetnsTest, EachCauseGivesItsFinding) {
  const std::string phoneFilter = "ip saddr " + std::string(netlab::kPhone) + " drop;";
  std::unique_ptr<PortHolder> holder;
  const struct {
    const char* name;
    std::function<std::string()> setUp;  // returns what went wrong, or ""
    std::vector<std::string> undo;
    std::string query;
    std::string first;
    std::function<void(const json::object&)> more;
  } kScenarios[] = {
      // A responder holds back a multicast answer that falls within a second
      // of its last one (RFC 6762 section 6): the scenarios that read the
      // group socket's silence listen for 2 s.
      {"a phone advertising", [] { return std::string(); }, {}, "?timeout=2000", "",
       [](const json::object& r) {
         EXPECT_TRUE(heard(r, "b0", "_adb-tls-connect._tcp"));
         EXPECT_TRUE(heard(r, "a0", "_ipp._tcp"));
         EXPECT_GT(adapter(r, "b0")->at("mdns").at("groupPackets").as_int64(), 0);
         EXPECT_GT(adapter(r, "b0")->at("mdns").at("queryPackets").as_int64(), 0);
         EXPECT_EQ(adapter(r, "b0")->at("kind").as_string(), "ethernet");  // a veth
         EXPECT_EQ(r.at("routes").at("multicast").as_string(), "a0");
         EXPECT_EQ(r.at("mdnsPort").as_string(), "ok");
       }},
      {"a printer, no phone", [&] { return filter(lab_->agent, phoneFilter); },
       {"ip netns exec {agent} nft delete table inet diag"}, "?timeout=2000", "no-adb-service",
       [](const json::object& r) { EXPECT_TRUE(heard(r, "a0", "_ipp._tcp")); }},
      {"nothing from any other host",
       [&] {
         return filter(lab_->agent, "ip saddr { " + std::string(netlab::kPhone) + ", " + kPrinter +
                                        " } drop;");
       },
       {"ip netns exec {agent} nft delete table inet diag"}, "?timeout=1000", "no-mdns-traffic",
       [](const json::object& r) { EXPECT_GT(r.at("ownPackets").as_int64(), 0); }},
      {"multicast to 5353 dropped, unicast replies pass",
       [&] { return filter(lab_->agent, "ip daddr 224.0.0.251 udp dport 5353 drop;"); },
       {"ip netns exec {agent} nft delete table inet diag"}, "?timeout=2000", "mdns-blocked-inbound",
       nullptr},
      {"a VPN's tun holding 0/1 and 128/1, and Hyper-V's adapter",
       [] {
         return runAll({"ip -n {agent} tuntap add dev tun0 mode tun",
                        "ip -n {agent} addr add 10.8.0.2/24 dev tun0", "ip -n {agent} link set tun0 up",
                        "ip -n {agent} route add 0.0.0.0/1 dev tun0",
                        "ip -n {agent} route add 128.0.0.0/1 dev tun0",
                        "ip -n {agent} link add vEthernet address 00:15:5d:01:02:03 type veth peer "
                        "name vpeer netns {gw}",
                        "ip -n {agent} addr add 172.20.0.1/20 dev vEthernet",
                        "ip -n {agent} link set vEthernet up", "ip -n {gw} link set vpeer up"})
                    ? ""
                    : "could not add the adapters";
       },
       {"ip -n {agent} link del tun0", "ip -n {agent} link del vEthernet"}, "?timeout=1000",
       "vpn-route",
       [](const json::object& r) {
         const auto found = codes(r);
         EXPECT_NE(std::find(found.begin(), found.end(), "virtual-adapter"), found.end());
         EXPECT_EQ(std::find(found.begin(), found.end(), "network-wider-than-24"), found.end());
         EXPECT_EQ(r.at("routes").at("multicast").as_string(), "tun0");
         EXPECT_EQ(adapter(r, "tun0")->at("kind").as_string(), "vpn");
         EXPECT_EQ(adapter(r, "vEthernet")->at("kind").as_string(), "virtual");
       }},
      {"a typed phone whose port is closed", [] { return std::string(); }, {},
       "?timeout=1000&host=192.168.77.20&port=5557", "device-refused", nullptr},
      {"a typed phone whose packets are dropped",
       [&] { return filter(lab_->phone, "tcp dport 5555 drop;"); },
       {"ip netns exec {phone} nft delete table inet diag"}, "?timeout=1000&host=192.168.77.20",
       "device-no-answer",
       [](const json::object& r) { EXPECT_EQ(r.at("device").at("probe").as_string(), "no-answer"); }},
      {"a typed phone outside every network", [] { return std::string(); }, {},
       "?timeout=1000&host=192.168.99.5", "device-other-subnet", nullptr},
      {"a /16 network",
       [] {
         return runAll({"ip -n {agent} addr del 192.168.77.1/24 dev b0",
                        "ip -n {agent} addr add 192.168.77.1/16 dev b0"})
                    ? ""
                    : "could not widen b0";
       },
       {"ip -n {agent} addr del 192.168.77.1/16 dev b0", "ip -n {agent} addr add 192.168.77.1/24 dev b0"},
       "?timeout=1000", "network-wider-than-24", nullptr},
      {"UDP 5353 held by a socket without reuse",
       [&] {
         holder = std::make_unique<PortHolder>(lab_->agent);
         return holder->Bound() ? "" : "could not hold UDP 5353";
       },
       {}, "?timeout=1000", "mdns-port-held",
       [](const json::object& r) {
         // Wine reports a Linux holder as WSAEACCES, as Windows does one that
         // holds the port with SO_EXCLUSIVEADDRUSE.
         const auto port = r.at("mdnsPort").as_string();
         EXPECT_TRUE(port == "in-use" || port == "access-denied") << port;
       }},
      {"no private network",
       [] {
         return runAll({"ip -n {agent} addr flush dev a0", "ip -n {agent} addr flush dev b0"})
                    ? ""
                    : "could not remove the addresses";
       },
       {"ip -n {agent} addr add 10.77.1.1/24 dev a0", "ip -n {agent} addr add 192.168.77.1/24 dev b0",
        "ip -n {agent} route add default via 10.77.1.2"},
       "?timeout=1000", "no-private-network", nullptr},
  };
  for (const auto& s : kScenarios) {
    SCOPED_TRACE(s.name);
    const std::string why = s.setUp();
    if (!why.empty()) {
      ADD_FAILURE() << why;
      runAll(s.undo);
      continue;
    }
    const auto [report, took] = diagnose(s.query);
    runAll(s.undo);
    holder.reset();
    const auto found = codes(report);
    const auto blocking = codes(report, true);
    if (s.first.empty()) {
      EXPECT_TRUE(blocking.empty()) << join(found);
    } else {
      EXPECT_EQ(found.empty() ? "none" : found.front(), s.first) << join(found);
    }
    if (s.more && report.contains("interfaces")) s.more(report);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    const auto window = report.contains("timeout") ? report.at("timeout").as_int64() : 0;
    // For the record: the report's time against its window.
    std::cout << "[ diagnose ] " << testing_child::AgentPlatform() << ": " << s.name
              << ": first finding " << (found.empty() ? "none" : found.front()) << ", report after "
              << ms << " ms of a " << window << " ms window\n";
    EXPECT_LT(ms, window + 3000) << "the report did not come when the window ended";
  }
}

// While a diagnosis listens, the agent's one thread serves other requests.
TEST_F(DiagnoseNetnsTest, OtherRequestsAreServedMeanwhile) {
  auto slow = std::async(std::launch::async, [] {
    diagnose("?timeout=2500");
    return Clock::now();
  });
  std::this_thread::sleep_for(300ms);
  const auto r = netlab::PageRequest(lab_->agent, kAgentPort, kOrigin, http::verb::get, "/health");
  const auto healthAt = Clock::now();
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"diagnose\"]"), std::string::npos) << r.body;  // the last capability
  EXPECT_LT(healthAt, slow.get());
}

// -diagnose prints the same diagnosis for a person, beside the running
// agent (it binds no port), and refuses a host it would not dial.
TEST_F(DiagnoseNetnsTest, CommandLinePrintsTheFindingsFirst) {
  const auto wine = agent_->Dir() / "wine";
  auto cli = testing_child::StartAgentProcess(
      {"-diagnose", "-host", "192.168.77.20", "-port", "5557"}, {}, lab_->agent, wine);
  ASSERT_EQ(cli->Wait(60s), 0) << cli->Stderr();
  const std::string out = testing_child::AgentText(cli->Stdout());
  EXPECT_EQ(out.rfind(std::string("tovrik-agent ") + TOVRIK_VERSION + "\n", 0), 0u) << out;
  EXPECT_EQ(out.find("Findings, most likely cause first:\n1. [device-refused] "), out.find("Findings"))
      << out;
  EXPECT_LT(out.find("[device-refused]"), out.find("Adapters:"));
  EXPECT_NE(out.find("Phone 192.168.77.20:5557: refused"), std::string::npos) << out;

  auto bad = testing_child::StartAgentProcess({"-diagnose", "-host", "8.8.8.8"}, {}, lab_->agent, wine);
  EXPECT_EQ(bad->Wait(60s), 2);
  EXPECT_NE(testing_child::AgentText(bad->Stderr()).find("invalid value \"8.8.8.8\" for flag -host"),
            std::string::npos)
      << bad->Stderr();
}

}  // namespace
