// Discovery on a real link: a phone namespace with an independent mDNS
// responder and an ADB listener, the agent (the built binary, or the querier
// in-process) in a namespace with two private networks. See lab.hpp.
#include "lab.hpp"
#include "support/child.hpp"
#include "support/skip.hpp"

#include "mdns/browser.hpp"
#include "mdns/discovery.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using testing_child::Child;
using namespace std::chrono_literals;

constexpr const char* kOrigin = "http://netns.test";
constexpr int kAgentPort = 8730;  // inside the agent's own namespace

const char* const kBothLists =
    "{\"connect\":[{\"name\":\"adb-R58M123ABC-abc123\",\"host\":\"192.168.77.20\",\"port\":37111}],"
    "\"pairing\":[{\"name\":\"adb-R58M123ABC-xyz789\",\"host\":\"192.168.77.20\",\"port\":41234}]}\n";

class DiscoveryNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = lab_.Create(); !why.empty()) TOVRIK_SKIP_LAB(why);
  }

  // Starts the phone's responder; false when it did not come up.
  bool startPhone(bool multicastOnly) {
    std::vector<std::string> args = {"--listen", "5555"};
    if (multicastOnly) args.push_back("--multicast-only");
    phone_ = netlab::StartResponder(lab_, args);
    const std::string why = netlab::ResponderReady(*phone_, 20s);
    if (!why.empty()) ADD_FAILURE() << why;
    return why.empty();
  }

  bool startAgent() {
    keyDir_ = fs::temp_directory_path() / ("tovrik-netns-" + lab_.agent);
    const bool up =
        netlab::StartAgent(lab_, kAgentPort, kOrigin, keyDir_, agent_);
    if (!up) ADD_FAILURE() << "agent did not start: " << agent_->Stdout();
    return up;
  }

  // GET from a page, made from inside the agent's namespace: "STATUS BODY".
  std::string get(const std::string& target) {
    const auto r = netlab::PageRequest(lab_.agent, kAgentPort, kOrigin, http::verb::get, target);
    return std::to_string(r.status) + " " + r.body;
  }

  // Runs the querier in-process inside the agent's namespace.
  std::vector<mdns::BrowseEntry> browse(mdns::BrowseSettings s) {
    return netlab::InNamespace(lab_.agent, [&] {
      asio::io_context io;
      std::vector<mdns::BrowseEntry> got;
      asio::co_spawn(io, mdns::BrowseWith(s), [&](std::exception_ptr e, mdns::BrowseResult r) {
        if (!e) got = std::move(r.entries);
      });
      io.run_for(s.timeout + 5s);
      return got;
    });
  }

  static mdns::BrowseSettings settings(std::string_view service) {
    mdns::BrowseSettings s;
    s.service = std::string(service);
    s.timeout = 1500ms;
    return s;
  }

  static std::vector<mdns::Endpoint> connectEndpoints(const std::vector<mdns::BrowseEntry>& e) {
    return mdns::FromEntries(e, mdns::kConnectService);
  }

  void TearDown() override {
    agent_.reset();
    phone_.reset();
    if (!keyDir_.empty()) {
      testing_child::EndWinePrefix(keyDir_ / "wine");
      fs::remove_all(keyDir_);
    }
  }

  netlab::Lab lab_;
  std::unique_ptr<Child> phone_, agent_;
  fs::path keyDir_;
};

// The page's view: /discover lists exactly the private IPv4 services (not the
// public-address one, not the IPv6-only one, not the printer), named by
// their instance labels; /scan finds the phone's ADB port and nothing else;
// every browse ends with its closing line on standard error.
TEST_F(DiscoveryNetnsTest, EndpointsFindThePhone) {
  ASSERT_TRUE(startPhone(false));
  ASSERT_TRUE(startAgent());
  EXPECT_EQ(get("/discover?timeout=1500"), std::string("200 ") + kBothLists);
  EXPECT_EQ(get("/scan"), "200 {\"devices\":[{\"host\":\"192.168.77.20\",\"port\":5555}]}\n");
  EXPECT_EQ(get("/scan?port=5556"), "200 {\"devices\":[]}\n");

  agent_->Signal(SIGINT);
  agent_->Wait(10s);
  const std::regex closing(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[INFO\] mdns: Closing client$)");
  std::istringstream lines(testing_child::AgentText(agent_->Stderr()));
  int closings = 0;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_match(line, closing)) ++closings;
  }
  EXPECT_EQ(closings, 2) << agent_->Stderr();  // one per service browsed
}

// Newer Android advertisers answer by multicast even when asked for a
// unicast reply: the group socket is what hears them.
TEST_F(DiscoveryNetnsTest, AnswersOnlyByMulticast) {
  ASSERT_TRUE(startPhone(true));
  const auto want = std::vector<std::string>{"adb-R58M123ABC-abc123"};
  auto found = connectEndpoints(browse(settings(mdns::kConnectService)));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Name, "adb-R58M123ABC-abc123");
  EXPECT_EQ(found[0].Host, netlab::kPhone);

  auto unicastOnly = settings(mdns::kConnectService);
  unicastOnly.listenGroup = false;
  EXPECT_TRUE(browse(unicastOnly).empty()) << "the responder answered by unicast after all";

  ASSERT_TRUE(startAgent());
  EXPECT_EQ(get("/discover?timeout=1000"), std::string("200 ") + kBothLists);
}

// The phone is on the agent's second network: a question sent on the default
// multicast interface alone (the gw side) finds nothing.
TEST_F(DiscoveryNetnsTest, AsksOnEveryPrivateInterface) {
  ASSERT_TRUE(startPhone(false));
  auto defaultOnly = settings(mdns::kPairingService);
  defaultOnly.interfaces = std::vector<asio::ip::address_v4>{};
  EXPECT_TRUE(browse(defaultOnly).empty());

  auto found = mdns::FromEntries(browse(settings(mdns::kPairingService)), mdns::kPairingService);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Name, "adb-R58M123ABC-xyz789");
  EXPECT_EQ(found[0].Port, 41234);
}

}  // namespace
