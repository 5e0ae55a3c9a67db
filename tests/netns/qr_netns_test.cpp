// QR pairing end to end on a real link: the built agent in its namespace,
// the page on the agent's loopback, and a phone namespace where, once the
// page has its QR payload, pairing devices listen and a real mDNS responder
// announces them the way a phone that has scanned the code does. See lab.hpp.
#include "lab.hpp"
#include "support/child.hpp"
#include "support/skip.hpp"

#include "support/fake_device.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using pairing::testing::DeviceConfig;
using pairing::testing::DeviceStats;
using pairing::testing::FakeDevice;
using testing_child::Child;
using namespace std::chrono_literals;

constexpr const char* kOrigin = "http://qr.netns.test";
constexpr int kAgentPort = 8730;  // inside the agent's own namespace

// Pairing devices on the phone's address, served by a thread that lives in
// the phone's namespace until Stop.
class PhoneDevices {
 public:
  PhoneDevices(const std::string& ns, std::vector<DeviceConfig> cfgs) {
    std::promise<std::vector<int>> ports;
    auto ready = ports.get_future();
    thread_ = std::thread([this, ns, cfgs = std::move(cfgs), ports = std::move(ports)]() mutable {
      if (!netlab::EnterNamespace(ns)) return ports.set_value({});
      std::vector<std::unique_ptr<FakeDevice>> devices;
      try {
        for (auto& cfg : cfgs) {
          devices.push_back(std::make_unique<FakeDevice>(
              io_.get_executor(), cfg, asio::ip::make_address(netlab::kPhone)));
        }
      } catch (const std::exception&) {
        return ports.set_value({});
      }
      std::vector<int> got;
      for (const auto& d : devices) got.push_back(d->Port());
      ports.set_value(got);
      auto work = asio::make_work_guard(io_);
      io_.run();
      for (const auto& d : devices) stats_.push_back(d->Stats());
    });
    ports_ = ready.get();
  }
  ~PhoneDevices() { Stop(); }

  // The devices' ports in the order given; empty when they could not start.
  const std::vector<int>& Ports() const { return ports_; }

  // Stops the devices and returns what each saw.
  const std::vector<DeviceStats>& Stop() {
    if (thread_.joinable()) {
      io_.stop();
      thread_.join();
    }
    return stats_;
  }

 private:
  asio::io_context io_;
  std::thread thread_;
  std::vector<int> ports_;
  std::vector<DeviceStats> stats_;
};

class QRNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = lab_.Create(); !why.empty()) TOVRIK_SKIP_LAB(why);
    ASSERT_TRUE(startAgent());
  }

  void TearDown() override {
    responder_.reset();
    const std::string err = agent_.Stop();
    if (HasFailure()) std::cerr << "agent's standard error:\n" << err;
  }

  bool startAgent() {
    const std::string why = agent_.Start(lab_, kAgentPort, kOrigin, "qr");
    if (!why.empty()) ADD_FAILURE() << why;
    return why.empty();
  }

  // The phone starts announcing the pairing service under each instance name
  // at the given port, as "_adb-tls-pairing._tcp" with TXT "v=1"; ready()
  // tells when it has.
  void startAnnouncing(const std::vector<std::pair<std::string, int>>& services) {
    std::vector<std::string> args;
    for (const auto& [instance, port] : services) {
      args.push_back("--pairing");
      args.push_back(instance + ":" + std::to_string(port));
    }
    responder_ = netlab::StartResponder(lab_, args);
  }
  bool ready() {
    const std::string why = netlab::ResponderReady(*responder_, 20s);
    if (!why.empty()) ADD_FAILURE() << why;
    return why.empty();
  }

  // A request from the page: loopback Host, allowed Origin, made from
  // inside the agent's namespace.
  netlab::PageReply page(http::verb method, const std::string& target) {
    return netlab::PageRequest(lab_.agent, kAgentPort, kOrigin, method, target);
  }

  struct Session {
    std::string id, service, password;
  };

  // POST /pair/qr and take the session apart from its payload.
  Session start() {
    const auto r = page(http::verb::post, "/pair/qr");
    EXPECT_EQ(r.status, 200) << r.body;
    Session s;
    boost::system::error_code ec;
    const auto v = boost::json::parse(r.body, ec);
    if (ec || !v.is_object()) {
      ADD_FAILURE() << "not a JSON object: " << r.body;
      return s;
    }
    const auto& o = v.as_object();
    EXPECT_EQ(o.size(), 4u) << r.body;
    EXPECT_TRUE(o.contains("ok") && o.at("ok").is_bool() && o.at("ok").as_bool()) << r.body;
    EXPECT_TRUE(o.contains("expiresIn") && o.at("expiresIn").is_int64() &&
                o.at("expiresIn").as_int64() == 120)
        << r.body;
    if (o.contains("id") && o.at("id").is_string()) s.id = o.at("id").as_string().c_str();
    std::string payload;
    if (o.contains("payload") && o.at("payload").is_string()) {
      payload = o.at("payload").as_string().c_str();
    }
    std::smatch m;
    const std::regex form("WIFI:T:ADB;S:(tovrik-[0-9a-f]{8});P:([A-Za-z0-9]{12});;");
    if (std::regex_match(payload, m, form)) {
      s.service = m[1];
      s.password = m[2];
    } else {
      ADD_FAILURE() << "payload " << payload;
    }
    EXPECT_TRUE(std::regex_match(s.id, std::regex("[a-z0-9]{16}"))) << s.id;
    return s;
  }

  // Polls the session like the page does, every 250 ms, until its reply is
  // no longer `waiting` or `limit` passes; returns every distinct reply in
  // the order seen.
  std::vector<std::string> pollWhile(const std::string& id, const std::string& waiting,
                                     std::chrono::milliseconds limit) {
    std::vector<std::string> seen;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (int i = 0; i < 400 && std::chrono::steady_clock::now() < until; ++i) {
      const auto r = page(http::verb::get, "/pair/qr/" + id);
      const std::string shown = std::to_string(r.status) + " " + r.body;
      if (seen.empty() || seen.back() != shown) seen.push_back(shown);
      if (shown != waiting) break;
      std::this_thread::sleep_for(250ms);
    }
    return seen;
  }

  netlab::Lab lab_;
  netlab::LabAgent agent_;
  std::unique_ptr<Child> responder_;
};

const std::string kWaiting = "200 {\"state\":\"waiting\"}\n";

// The same service name with its last hex digit changed: another session's.
std::string nearMiss(const std::string& service) {
  std::string other = service;
  other.back() = other.back() == '0' ? '1' : '0';
  return other;
}

// The page starts a session and shows the code; the phone then announces the
// session's service name for its pairing port (next to a near miss that
// leads to another device taking the same password) and takes the password
// as its code. The page's polls go from "waiting" to "paired" with the
// device's name, and only the announced device was paired.
TEST_F(QRNetnsTest, PairsWithTheAnnouncedDevice) {
  const Session s = start();
  ASSERT_FALSE(s.service.empty());
  EXPECT_EQ(page(http::verb::get, "/pair/qr/" + s.id).body, "{\"state\":\"waiting\"}\n");

  DeviceConfig real;
  real.code = s.password;
  real.name = "Pixel 9 QR";
  DeviceConfig decoy = real;
  decoy.name = "Someone else's phone";
  PhoneDevices phone(lab_.phone, {real, decoy});
  ASSERT_EQ(phone.Ports().size(), 2u) << "no pairing device in the phone's namespace";
  const auto started = std::chrono::steady_clock::now();
  startAnnouncing({{nearMiss(s.service), phone.Ports()[1]}, {s.service, phone.Ports()[0]}});

  // The page polls from before the phone is up until the session ends.
  const auto seen = pollWhile(s.id, kWaiting, 30s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  EXPECT_TRUE(ready());
  EXPECT_EQ(seen, (std::vector<std::string>{
                      kWaiting, "200 {\"deviceName\":\"Pixel 9 QR\",\"state\":\"paired\"}\n"}))
      << "after " << took.count() << " ms";

  const auto& stats = phone.Stop();
  EXPECT_EQ(stats[0].pairedBlocks, 1);
  EXPECT_NE(stats[0].lastKeyText.find(" tovrik@"), std::string::npos) << stats[0].lastKeyText;
  EXPECT_EQ(stats[1].maxActive, 0) << "the near miss was dialled";

  // A final state stays; cancelling the ended session changes nothing.
  EXPECT_EQ(page(http::verb::delete_, "/pair/qr/" + s.id).body, "{\"ok\":true}\n");
  EXPECT_EQ(page(http::verb::get, "/pair/qr/" + s.id).body,
            "{\"deviceName\":\"Pixel 9 QR\",\"state\":\"paired\"}\n");
}

// An announcement under another session's name, for a device that would
// take the password, is seen by the agent (/discover lists it) but never
// paired: the session keeps "waiting" over several browse cycles until the
// page cancels it.
TEST_F(QRNetnsTest, IgnoresAnotherServiceName) {
  const Session s = start();
  ASSERT_FALSE(s.service.empty());
  DeviceConfig device;
  device.code = s.password;
  device.name = "Pixel 9 QR";
  PhoneDevices phone(lab_.phone, {device});
  ASSERT_EQ(phone.Ports().size(), 1u) << "no pairing device in the phone's namespace";
  const std::string other = nearMiss(s.service);
  startAnnouncing({{other, phone.Ports()[0]}});
  ASSERT_TRUE(ready());

  // Meanwhile the session browses in 2 s cycles: this covers about four.
  const auto until = std::chrono::steady_clock::now() + 8s;
  const auto listed = page(http::verb::get, "/discover?timeout=1500");
  EXPECT_NE(listed.body.find("{\"name\":\"" + other + "\",\"host\":\"192.168.77.20\",\"port\":" +
                             std::to_string(phone.Ports()[0]) + "}"),
            std::string::npos)
      << listed.body;
  const auto seen = pollWhile(s.id, kWaiting,
                              std::chrono::duration_cast<std::chrono::milliseconds>(
                                  until - std::chrono::steady_clock::now()));
  EXPECT_EQ(seen, std::vector<std::string>{kWaiting});

  EXPECT_EQ(page(http::verb::delete_, "/pair/qr/" + s.id).body, "{\"ok\":true}\n");
  EXPECT_EQ(page(http::verb::get, "/pair/qr/" + s.id).body, "{\"state\":\"cancelled\"}\n");
  EXPECT_EQ(phone.Stop()[0].maxActive, 0) << "the device was dialled";
}

}  // namespace
