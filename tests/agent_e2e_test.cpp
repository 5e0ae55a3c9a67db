// Starts the built agent (the Linux binary, or the Windows exe under Wine)
// and talks to it over real loopback sockets.
#include "support/agent_process.hpp"
#include "support/page.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using testing_child::AgentIsWindows;
using testing_child::AgentPath;
using testing_child::AgentText;
using testing_child::Child;
using namespace std::chrono_literals;

// Wine boots a prefix and its services before the exe's first line.
const std::chrono::seconds kStartLimit = AgentIsWindows() ? 90s : 20s;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

http::response<http::string_body> get(int port, const std::string& target, const std::string& origin) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
  http::request<http::empty_body> req(http::verb::get, target, 11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  if (!origin.empty()) req.set(http::field::origin, origin);
  http::write(s, req);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  return res;
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() /
            ("agent_e2e_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  void TearDown() override {
    testing_child::EndWinePrefix(winePrefix());
    fs::remove_all(home_);
  }

  std::map<std::string, std::string> env(const std::string& origins = "<unset>") const {
    return {{"HOME", home_.string()}, {"TOVRIK_BRIDGE_ORIGINS", origins}};
  }
  std::unique_ptr<Child> start(const std::vector<std::string>& args,
                               const std::string& origins = "<unset>") const {
    return testing_child::StartAgentProcess(args, env(origins), "", winePrefix());
  }
  fs::path winePrefix() const { return home_ / "wine"; }
  fs::path defaultKey() const {
    return testing_child::AgentDefaultKeyDir(home_, winePrefix()) / "agent-key.pem";
  }

  fs::path home_;
};

// How the user stops the agent: Ctrl+C (SIGINT reaches a Wine process as
// CTRL_C_EVENT).
int interrupt(Child& agent) {
  agent.Signal(SIGINT);
  return agent.Wait(20s);
}

TEST_F(AgentTest, BannerHealthAndInterrupt) {
  const int port = testsupport::FreePort();
  auto agentp = start({"-port", std::to_string(port), "-origin", "http://localhost:3000",
                       "--origin=a,b"},
                      " https://x.test ,, https://y.test");
  Child& agent = *agentp;
  const std::string out = AgentText(agent.ReadLines(3, kStartLimit));
  EXPECT_EQ(out,
            "Tovrik agent 1.2.0 listening on http://127.0.0.1:" + std::to_string(port) +
                " (protocol 2)\n"
                "Allowed pages: http://localhost:3000, http://127.0.0.1:3000, https://tovrik.app, "
                "https://www.tovrik.app, http://localhost:3000, a,b, https://x.test, https://y.test\n"
                "Leave this running while you use Wi-Fi in Tovrik. Ctrl+C to stop.\n");
  ASSERT_TRUE(fs::is_regular_file(defaultKey()));
  if (!AgentIsWindows()) {
    // The key was created with owner-only modes. (On Windows an owner-only
    // ACL does that; Wine keeps no ACLs, so the platform layer's own test
    // checks the ACL it builds.)
    struct stat st {};
    ASSERT_EQ(stat(defaultKey().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(defaultKey().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }

  auto health = get(port, "/health", "");
  EXPECT_EQ(health.result_int(), 200);
  EXPECT_NE(health.body().find("\"version\":\"1.2.0\""), std::string::npos);
  auto env = get(port, "/nope", "https://y.test");  // an origin from the environment
  EXPECT_EQ(env.result_int(), 404);
  EXPECT_EQ(env[http::field::access_control_allow_origin], "https://y.test");
  EXPECT_EQ(get(port, "/nope", "https://evil.test").result_int(), 403);

  EXPECT_EQ(interrupt(agent), 0);
  EXPECT_EQ(agent.Stderr(), "");
}

// A second start reuses the key the first one created. On Linux both stop
// by terminate; a Windows process cannot catch one (TerminateProcess), so
// the exe stops by Ctrl+C.
TEST_F(AgentTest, StopExitsZeroAndKeyIsReused) {
  const int port = testsupport::FreePort();
  const int stop = AgentIsWindows() ? SIGINT : SIGTERM;
  {
    auto first = start({"-port", std::to_string(port)});
    ASSERT_NE(first->ReadLines(3, kStartLimit).find("Ctrl+C to stop"), std::string::npos);
    first->Signal(stop);
    EXPECT_EQ(first->Wait(20s), 0);
  }
  const std::string key = slurp(defaultKey());
  ASSERT_NE(key.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  auto second = start({"-port", std::to_string(port)});
  ASSERT_NE(second->ReadLines(3, kStartLimit).find("Ctrl+C to stop"), std::string::npos);
  second->Signal(stop);
  EXPECT_EQ(second->Wait(20s), 0);
  EXPECT_EQ(slurp(defaultKey()), key);
  EXPECT_EQ(second->Stderr(), "");
}

TEST_F(AgentTest, VersionReadsNoKey) {
  auto agent = start({"-key", AgentPath("/proc/nonexistent/dir/key.pem"), "-version"});
  EXPECT_EQ(agent->Wait(kStartLimit), 0);
  EXPECT_EQ(AgentText(agent->Stdout()), "tovrik-agent 1.2.0\n");
  EXPECT_FALSE(fs::exists(defaultKey().parent_path()));
}

TEST_F(AgentTest, StartFailures) {
  const fs::path corrupt = home_ / "corrupt.pem";
  std::ofstream(corrupt) << "garbage\n";
  asio::io_context io;
  tcp::acceptor busy(io, {asio::ip::address_v4::loopback(), 0});
  const int busyPort = busy.local_endpoint().port();
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string stderrPrefix;
  } kCases[] = {
      {"corrupt key", {"-key", AgentPath(corrupt), "-port", std::to_string(testsupport::FreePort())}, 1,
       "agent key: agent key: not PEM\n"},
      {"port in use", {"-port", std::to_string(busyPort)}, 1, "could not start the agent: "},
      {"port out of range", {"-port", "70000"}, 1, "could not start the agent: "},
      {"unknown flag", {"-bogus"}, 2, "flag provided but not defined: -bogus\nUsage of"},
      {"bad port value", {"-port", "eighty"}, 2, "invalid value \"eighty\" for flag -port"},
      {"help", {"-help"}, 0, "Usage of tovrik-agent:\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto agent = start(c.args);
    EXPECT_EQ(agent->Wait(kStartLimit), c.status);
    EXPECT_EQ(agent->Stdout(), "");  // no banner on any of these
    EXPECT_EQ(AgentText(agent->Stderr()).rfind(c.stderrPrefix, 0), 0u) << agent->Stderr();
  }
  EXPECT_EQ(slurp(corrupt), "garbage\n");
  // The port-in-use start still created the key first.
  EXPECT_TRUE(fs::exists(defaultKey()));
}

}  // namespace
