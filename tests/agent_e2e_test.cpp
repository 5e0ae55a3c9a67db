// Starts the built agent (the Linux binary, or the Windows exe under Wine)
// and talks to it over real loopback sockets.
#include "keys/keys.hpp"
#include "support/agent_process.hpp"
#include "support/fake_device.hpp"
#include "support/page.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <fstream>
#include <regex>
#include <future>
#include <thread>
#include <sys/stat.h>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using testing_child::AgentIsWindows;
using testing_child::AgentPath;
using testing_child::AgentText;
using testing_child::WithoutAccountNotes;
using testing_child::Child;
using testing_child::FileText;
using namespace std::chrono_literals;

// Wine boots a prefix and its services before the exe's first line.
const std::chrono::seconds kStartLimit = AgentIsWindows() ? 90s : 20s;

// The names in `dir`, sorted, leaving out the Wine prefix the tests keep there.
// The names in `dir`, sorted; Wine's own (its prefix, and the hidden
// folders it makes in a home that differs from the one its prefix was
// booted with) are left out.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name != "wine" && name[0] != '.') out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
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
  // As start, in a UTF-8 locale as a desktop has: Wine reads the Unix
  // command line and environment in the locale's encoding.
  std::unique_ptr<Child> startUtf8(const std::vector<std::string>& args,
                                   const std::string& origins = "<unset>") const {
    auto e = env(origins);
    e["LANG"] = "C.UTF-8";
    e["LC_ALL"] = "C.UTF-8";
    return testing_child::StartAgentProcess(args, e, "", winePrefix());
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
            "Tovrik agent " TOVRIK_VERSION " listening on http://127.0.0.1:" + std::to_string(port) +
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
  EXPECT_NE(health.body().find("\"version\":\"" TOVRIK_VERSION "\""), std::string::npos);
  auto env = get(port, "/nope", "https://y.test");  // an origin from the environment
  EXPECT_EQ(env.result_int(), 404);
  EXPECT_EQ(env[http::field::access_control_allow_origin], "https://y.test");
  EXPECT_EQ(get(port, "/nope", "https://evil.test").result_int(), 403);

  EXPECT_EQ(interrupt(agent), 0);
  EXPECT_EQ(WithoutAccountNotes(agent.Stderr()), "");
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
  const std::string key = FileText(defaultKey());
  ASSERT_NE(key.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  auto second = start({"-port", std::to_string(port)});
  ASSERT_NE(second->ReadLines(3, kStartLimit).find("Ctrl+C to stop"), std::string::npos);
  second->Signal(stop);
  EXPECT_EQ(second->Wait(20s), 0);
  EXPECT_EQ(FileText(defaultKey()), key);
  EXPECT_EQ(WithoutAccountNotes(second->Stderr()), "");
}

TEST_F(AgentTest, VersionReadsNoKey) {
  auto agent = start({"-key", AgentPath("/proc/nonexistent/dir/key.pem"), "-version"});
  EXPECT_EQ(agent->Wait(kStartLimit), 0);
  EXPECT_EQ(AgentText(agent->Stdout()), "tovrik-agent " TOVRIK_VERSION "\n");
  EXPECT_FALSE(fs::exists(defaultKey().parent_path()));
}

TEST_F(AgentTest, StartFailures) {
  const fs::path corrupt = home_ / "corrupt.pem";
  std::ofstream(corrupt) << "garbage\n";
  asio::io_context io;
  tcp::acceptor busy(io, {asio::ip::address_v4::loopback(), 0});
  const int busyPort = busy.local_endpoint().port();
  const std::string usageKey = AgentIsWindows() ? "(default %USERPROFILE%\\.tovrik\\agent-key.pem)"
                                                : "(default ~/.tovrik/agent-key.pem)";
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string stderrPrefix;
    std::string contains;  // somewhere in standard error, when not empty
    std::optional<std::string> after;  // everything after the first line, when set
  } kCases[] = {
      {"corrupt key", {"-key", AgentPath(corrupt), "-port", std::to_string(testsupport::FreePort())}, 1,
       "agent key: agent key: not PEM\n", "", ""},
      {"port in use", {"-port", std::to_string(busyPort)}, 1, "could not start the agent: ", "",
       "Port " + std::to_string(busyPort) + " is already in use, perhaps by another copy of the "
       "agent: close that one, or start this one with -port and another port.\n"},
      {"port out of range", {"-port", "70000"}, 1, "could not start the agent: ", "", ""},
      {"unknown flag", {"-bogus"}, 2, "flag provided but not defined: -bogus\nUsage of", usageKey, {}},
      {"bad port value", {"-port", "eighty"}, 2, "invalid value \"eighty\" for flag -port", "", {}},
      {"help", {"-help"}, 0, "Usage of tovrik-agent:\n", usageKey, {}},
      {"log file where a file is", {"-log", AgentPath(corrupt / "agent.log")}, 1, "log file: ", "", ""},
      {"autostart elsewhere than Windows", {"-autostart", "on"}, AgentIsWindows() ? -1 : 2,
       "-autostart: starting the agent at sign-in is a Windows feature\n", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.status < 0) continue;  // not on this system
    auto agent = start(c.args);
    EXPECT_EQ(agent->Wait(kStartLimit), c.status);
    EXPECT_EQ(agent->Stdout(), "");  // no banner on any of these
    const std::string err = AgentText(agent->Stderr());
    EXPECT_EQ(err.rfind(c.stderrPrefix, 0), 0u) << err;
    if (!c.contains.empty()) {
      EXPECT_NE(err.find(c.contains), std::string::npos) << err;
    }
    // Output that is not a console window of the agent's own: no prompt, no wait.
    if (c.after) {
      EXPECT_EQ(err.substr(err.find('\n') + 1), *c.after) << err;
    }
  }
  EXPECT_EQ(FileText(corrupt), "garbage\n");
  // The port-in-use start still created the key first.
  EXPECT_TRUE(fs::exists(defaultKey()));
}

// -log: a start that fails and one that runs, each in the same file under
// a first line of its own (the version and the time), every line stamped;
// the failure with its hint, the banner, the stop. Standard error stays as
// it was.
TEST_F(AgentTest, LogFileHoldsEachStart) {
  const fs::path log = home_ / "logs" / "agent.log";
  asio::io_context io;
  tcp::acceptor busy(io, {asio::ip::address_v4::loopback(), 0});
  const std::string busyPort = std::to_string(busy.local_endpoint().port());
  auto failing = start({"-port", busyPort, "-log", AgentPath(log)});
  EXPECT_EQ(failing->Wait(kStartLimit), 1);
  const int port = testsupport::FreePort();
  auto agent = start({"-port", std::to_string(port), "--log=" + AgentPath(log)});
  ASSERT_NE(agent->ReadLines(3, kStartLimit).find("Ctrl+C to stop"), std::string::npos)
      << agent->Stderr();
  EXPECT_EQ(interrupt(*agent), 0);
  EXPECT_EQ(WithoutAccountNotes(agent->Stderr()), "");

  const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  const std::string header = "Tovrik agent " TOVRIK_VERSION ", started " + stamp.substr(0, stamp.size() - 1) + "\n";
  const std::regex want(
      header +
      stamp + "could not start the agent: listen tcp4 127.0.0.1:" + busyPort + ": bind: .*\n" +
      stamp + "Port " + busyPort + " is already in use, perhaps by another copy of the agent: .*\n" +
      header +
      stamp + "Tovrik agent " TOVRIK_VERSION " listening on http://127.0.0.1:" + std::to_string(port) + " \\(protocol 2\\)\n" +
      stamp + "Allowed pages: http://localhost:3000, .*\n" +
      stamp + "Leave this running while you use Wi-Fi in Tovrik. Ctrl\\+C to stop.\n" +
      "(" + stamp + "\\[WARN\\] agent: this agent runs (as root|elevated).*\n)?" +
      stamp + "\\[INFO\\] agent: stopped \\(stop request\\)\n");
  const std::string got = AgentText(FileText(log));
  EXPECT_TRUE(std::regex_match(got, want)) << got;
}

// Names in any script: the key is made exactly where -key names it and read
// back from there by the next start; origins from the command line and the
// environment show as given; an error naming such a path reaches standard
// error intact.
TEST_F(AgentTest, NamesInAnyScript) {
  for (const std::string folder : {"Zoë", "陈"}) {
    SCOPED_TRACE(folder);
    const fs::path key = home_ / folder / "agent-key.pem";
    std::string first;
    for (int run = 0; run < 2; ++run) {
      auto agent = startUtf8({"-port", std::to_string(testsupport::FreePort()), "-key",
                              AgentPath(key), "-origin", "https://" + folder + ".test"},
                             "https://bücher.test");
      const std::string out = AgentText(agent->ReadLines(3, kStartLimit));
      EXPECT_NE(out.find("https://www.tovrik.app, https://" + folder +
                         ".test, https://bücher.test\n"),
                std::string::npos)
          << out << agent->Stderr();
      EXPECT_EQ(interrupt(*agent), 0);
      EXPECT_EQ(WithoutAccountNotes(agent->Stderr()), "");
      const std::string text = FileText(key);
      ASSERT_NE(text.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
      if (run == 0) first = text;
      EXPECT_EQ(text, first);  // the second start read it
    }
  }
  // Nothing was made under another name.
  EXPECT_EQ(names(home_), (std::vector<std::string>{"Zoë", "陈"}));

  const fs::path dir = home_ / "陈" / "Zoë";  // a folder where the key file should be
  fs::create_directories(dir);
  auto agent = startUtf8({"-key", AgentPath(dir), "-port", std::to_string(testsupport::FreePort())});
  EXPECT_EQ(agent->Wait(kStartLimit), 1);
  const std::string err = AgentText(agent->Stderr());
  EXPECT_EQ(err.rfind("agent key: ", 0), 0u) << err;
  EXPECT_NE(err.find(" " + AgentPath(dir) + ": "), std::string::npos) << err;
}

// A user whose name is not ASCII gets the default key in the profile folder:
// %USERPROFILE%\.tovrik on Windows (Wine names the profile folder after the
// Unix user, $USER, and makes it when a new name first runs in a prefix),
// $HOME/.tovrik elsewhere. A second start reads the same key.
TEST_F(AgentTest, DefaultKeyOfAUserWithANonAsciiName) {
  const std::string user = "陈Zoë";
  auto e = env();
  e["LANG"] = "C.UTF-8";
  e["LC_ALL"] = "C.UTF-8";
  fs::path keyDir;
  if (AgentIsWindows()) {
    e["USER"] = user;
    keyDir = winePrefix() / "drive_c" / "users" / user / ".tovrik";
  } else {
    e["HOME"] = (home_ / user).string();
    keyDir = home_ / user / ".tovrik";
  }
  std::string first;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto agent = testing_child::StartAgentProcess(
        {"-port", std::to_string(testsupport::FreePort())}, e, "", winePrefix());
    ASSERT_NE(agent->ReadLines(3, kStartLimit).find("Ctrl+C to stop"), std::string::npos)
        << agent->Stderr();
    EXPECT_EQ(interrupt(*agent), 0);
    EXPECT_EQ(WithoutAccountNotes(agent->Stderr()), "");
    ASSERT_EQ(names(keyDir), std::vector<std::string>{"agent-key.pem"});
    if (run == 0) first = FileText(keyDir / "agent-key.pem");
    EXPECT_EQ(FileText(keyDir / "agent-key.pem"), first);
  }
  EXPECT_NE(first.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
}

// A device pairing with the agent on `agentPort`; what it was handed as the
// agent's ADB key, without the name after it.
std::string pairedKey(int agentPort, asio::io_context& devIo,
                      pairing::testing::FakeDevice& dev) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(agentPort)});
  http::request<http::string_body> req(http::verb::post, "/pair", 11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(agentPort));
  req.set(http::field::origin, "http://localhost:3000");
  req.set(http::field::content_type, "application/json");
  req.body() = R"({"host":"127.0.0.1","port":)" + std::to_string(dev.Port()) + R"(,"code":"123456"})";
  req.prepare_payload();
  http::write(s, req);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  EXPECT_EQ(res.body(), "{\"deviceName\":\"Pixel 7\",\"ok\":true}\n");
  const std::string text =
      asio::post(devIo, asio::use_future([&] { return dev.Stats().lastKeyText; })).get();
  return text.substr(0, text.find(' '));
}

// Agents started together on a fresh home, round after round: both run, one
// key file remains, and a device that pairs with either is handed that
// file's key.
TEST_F(AgentTest, AgentsStartedTogetherUseOneKey) {
  asio::io_context devIo;
  auto work = asio::make_work_guard(devIo);
  pairing::testing::FakeDevice dev(devIo.get_executor(), pairing::testing::DeviceConfig{});
  std::thread devThread([&] { devIo.run(); });
  if (AgentIsWindows()) {
    // The Wine prefix, made once before two agents start in it together.
    EXPECT_EQ(start({"-version"})->Wait(kStartLimit), 0);
  }
  const int rounds = AgentIsWindows() ? 3 : 5;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    const fs::path key = home_ / ("round" + std::to_string(round)) / "agent-key.pem";
    const int ports[2] = {testsupport::FreePort(), testsupport::FreePort()};
    std::unique_ptr<Child> agents[2];
    for (int i = 0; i < 2; ++i) {
      agents[i] = start({"-port", std::to_string(ports[i]), "-key", AgentPath(key)});
    }
    std::string handed[2];
    for (int i = 0; i < 2; ++i) {
      ASSERT_NE(agents[i]->ReadLines(3, kStartLimit).find("Ctrl+C to stop"), std::string::npos)
          << agents[i]->Stderr();
      handed[i] = pairedKey(ports[i], devIo, dev);
    }
    for (auto& a : agents) EXPECT_EQ(interrupt(*a), 0);
    auto onDisk = keys::LoadOrCreate(key.string());
    ASSERT_TRUE(onDisk) << onDisk.error().Text();
    const std::string want = (*onDisk)->AdbPublicKeyText();
    EXPECT_EQ(handed[0], want.substr(0, want.find(' ')));
    EXPECT_EQ(handed[1], handed[0]);
    EXPECT_EQ(names(key.parent_path()), std::vector<std::string>{"agent-key.pem"});
  }
  work.reset();
  devIo.stop();
  devThread.join();
}

}  // namespace
