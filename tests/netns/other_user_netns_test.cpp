// Only the user who runs the agent may use it: the agent under test (as
// root) in a namespace of the test's own, and two clients at once, one as
// root and one as nobody (setpriv), each opening many connections together
// to /health, /discover and /connect. Root's are served; nobody's each get
// 403 "other-user" (with the CORS headers for the allowed page), a /connect
// upgrade never its 101.
//
// Against the exe under Wine the check cannot be shown: Wine's TCP table
// names no process for any connection, so the exe serves both users and
// says once in its log that it cannot tell them apart (DecideWindowsPeer's
// table covers what real Windows reports).
//
// The Linux agent with its ways of finding a connection's owner taken away
// from outside it: with sock_diag gone it reads /proc/net/tcp and still
// tells the users apart; with /proc/net hidden too it refuses everyone with
// "owner-unknown", says why once in its log, and warned at start.
#include "lab.hpp"
#include "support/child.hpp"
#include "support/skip.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr const char* kOrigin = "http://user.netns.test";
constexpr int kAgentPort = 8730;  // inside the agent's own namespace
constexpr int kEach = 20;         // connections at once per request kind and user
constexpr const char* kRefusal = R"({"error":"other-user"})";
constexpr const char* kUnknownRefusal = R"({"error":"owner-unknown"})";

// One line of user_client.py's report.
struct Reply {
  std::string name, status, cors, body;
};

// Starts user_client.py in the agent's namespace as root, or as nobody.
// The script goes on the command line: nobody may not read the checkout.
std::unique_ptr<testing_child::Child> startClient(const netlab::Lab& lab, bool asNobody) {
  std::ifstream in(TOVRIK_USER_CLIENT);
  const std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args = {"netns", "exec", lab.agent};
  if (asNobody) {
    args.insert(args.end(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  args.insert(args.end(), {"/usr/bin/python3", "-c", script, std::to_string(kAgentPort), kOrigin,
                           std::to_string(kEach)});
  return std::make_unique<testing_child::Child>(netlab::kIp, args,
                                                std::map<std::string, std::string>{});
}

std::vector<Reply> report(testing_child::Child& client) {
  std::vector<Reply> out;
  std::istringstream lines(client.Stdout());
  for (std::string line; std::getline(lines, line);) {
    Reply r;
    std::istringstream fields(line);
    std::getline(fields, r.name, '\t');
    std::getline(fields, r.status, '\t');
    std::getline(fields, r.cors, '\t');
    std::getline(fields, r.body);
    out.push_back(r);
  }
  return out;
}

// Root's client and nobody's at once, each with many connections open
// together; their replies.
struct Replies {
  std::vector<Reply> mine, others;
};
Replies requestAsBoth(const netlab::Lab& lab) {
  auto root = startClient(lab, false);
  auto nobody = startClient(lab, true);
  EXPECT_EQ(root->Wait(60s), 0) << root->Stderr();
  EXPECT_EQ(nobody->Wait(60s), 0) << nobody->Stderr();
  Replies got{report(*root), report(*nobody)};
  EXPECT_EQ(got.mine.size(), 3u * kEach + 1) << root->Stdout() << root->Stderr();
  EXPECT_EQ(got.others.size(), 3u * kEach + 1) << nobody->Stdout() << nobody->Stderr();
  return got;
}

// What a refused user gets for each request: `body`, with the CORS headers
// for the allowed page.
void expectRefused(const Reply& r, const std::string& body) {
  SCOPED_TRACE(r.name + " " + r.status + " " + r.body);
  EXPECT_EQ(r.status, "403");
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.cors, r.name == "health-no-origin" ? "-" : "cors");
}

// How often `needle` occurs in `text`.
int occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// What the agent's own user gets for each request.
void expectServed(const Reply& r) {
  SCOPED_TRACE(r.name + " " + r.status + " " + r.body);
  if (r.name == "connect") {
    EXPECT_EQ(r.status, "101");
    return;
  }
  EXPECT_EQ(r.status, "200");
  EXPECT_EQ(r.cors, r.name == "health-no-origin" ? "-" : "cors");
  if (r.name == "discover") {
    EXPECT_EQ(r.body, R"({"connect":[],"pairing":[]})");
  } else {
    EXPECT_NE(r.body.find(R"("name":"tovrik-agent")"), std::string::npos);
  }
}

TEST(OtherUserNetnsTest, OnlyTheAgentsUserIsServed) {
  netlab::Lab lab;
  if (std::string why = lab.Create(); !why.empty()) TOVRIK_SKIP_LAB(why);
  netlab::LabAgent agent;
  ASSERT_EQ(agent.Start(lab, kAgentPort, kOrigin, "user"), "");

  const auto [mine, others] = requestAsBoth(lab);
  for (const Reply& r : mine) expectServed(r);

  const std::string log = testing_child::AgentText(agent.Stop());
  const std::string unreported = testing_child::kNoOwnersLog;
  if (testing_child::AgentIsWindows()) {
    // Wine names no owners: nobody is served too, and the agent said so once.
    for (const Reply& r : others) expectServed(r);
    const size_t at = log.find(unreported);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(unreported, at + 1), std::string::npos) << log;
    return;
  }
  for (const Reply& r : others) expectRefused(r, kRefusal);
  EXPECT_EQ(log.find(unreported), std::string::npos) << log;
}

// A library for LD_PRELOAD that fails every NETLINK_SOCK_DIAG socket, as a
// seccomp filter or a kernel without sock_diag would.
constexpr const char* kNoSockDiag = R"(#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <linux/netlink.h>
#include <sys/socket.h>
int socket(int domain, int type, int protocol) {
  static int (*real)(int, int, int);
  if (domain == AF_NETLINK && protocol == NETLINK_SOCK_DIAG) {
    errno = EACCES;
    return -1;
  }
  if (!real) real = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
  return real(domain, type, protocol);
}
)";

TEST(OtherUserNetnsTest, WhenTheOwnerLookUpCannotRun) {
  // Against the exe the build leaves this case out (WINDOWS_ARGS).
  if (testing_child::AgentIsWindows()) GTEST_SKIP() << "the Linux agent's look-up";
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tovrik-owner-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path shim = dir / "no_sock_diag.so";
  {
    std::ofstream(dir / "no_sock_diag.c") << kNoSockDiag;
  }
  const std::string cc = "/usr/bin/cc -shared -fPIC -o '" + shim.string() + "' '" +
                         (dir / "no_sock_diag.c").string() + "' -ldl";
  ASSERT_EQ(std::system(cc.c_str()), 0) << cc;
  // The sanitizers' runtime must come first among the libraries unless told.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::map<std::string, std::string> env = {
      {"LD_PRELOAD", shim.string()},
      {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}};
  const std::string banner = "listening on";
  const std::string startWarning = "[WARN] agent: this agent cannot find out which user";
  const std::string refusedLine = "[WARN] server: refused the connection from 127.0.0.1:";
  const std::string rootWarning = "[WARN] agent: this agent runs as root";

  const struct {
    const char* name;
    bool hideProc;  // /proc/net too
  } kCases[] = {{"sock_diag gone", false}, {"sock_diag and /proc/net gone", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    netlab::Lab lab;
    if (std::string why = lab.Create(); !why.empty()) TOVRIK_SKIP_LAB(why);
    const std::filesystem::path logFile = dir / (std::string("agent-") + (c.hideProc ? "2" : "1") + ".log");
    // In a mount namespace of its own, where an empty file system covers
    // the shell's /proc/PID/net: the agent it becomes keeps that PID.
    const std::string wrap = c.hideProc
                                 ? "mount -t tmpfs -o size=4k,mode=0555 none /proc/$$/net && exec \"$@\""
                                 : "exec \"$@\"";
    testing_child::Child agent(
        "/usr/sbin/ip",
        {"netns", "exec", lab.agent, "/usr/bin/unshare", "--mount", "--propagation", "private",
         "/bin/sh", "-c", wrap, "sh", TOVRIK_AGENT_BIN, "-port", std::to_string(kAgentPort),
         "-origin", kOrigin, "-key", (dir / "agent-key.pem").string(), "-log", logFile.string()},
        env);
    ASSERT_NE(agent.ReadLines(3, 30s).find(banner), std::string::npos)
        << agent.Stdout() << agent.Stderr();
    const auto [mine, others] = requestAsBoth(lab);
    agent.Signal(SIGINT);
    EXPECT_EQ(agent.Wait(10s), 0);
    const std::string err = agent.Stderr(), file = testing_child::FileText(logFile);

    // As root: said at start, after the banner (the log file has both).
    EXPECT_EQ(occurrences(err, rootWarning), 1) << err;
    EXPECT_LT(file.find(banner), file.find(rootWarning)) << file;
    if (!c.hideProc) {
      // /proc/net/tcp tells the users apart as sock_diag did.
      for (const Reply& r : mine) expectServed(r);
      for (const Reply& r : others) expectRefused(r, kRefusal);
      EXPECT_EQ(err.find(startWarning), std::string::npos) << err;
      EXPECT_EQ(err.find(refusedLine), std::string::npos) << err;
      continue;
    }
    // Nobody is served, and nobody is told "other-user".
    for (const Reply& r : mine) expectRefused(r, kUnknownRefusal);
    for (const Reply& r : others) expectRefused(r, kUnknownRefusal);
    // Said at start on the console and in the log, with what failed.
    EXPECT_EQ(occurrences(err, startWarning), 1) << err;
    EXPECT_EQ(occurrences(file, startWarning), 1) << file;
    EXPECT_NE(err.find("sock_diag: socket: Permission denied; open /proc/net/tcp: No such file"),
              std::string::npos)
        << err;
    // 122 refusals, one line: the calls that failed and the endpoints.
    EXPECT_EQ(occurrences(err, refusedLine), 1) << err;
    const size_t line = err.find(refusedLine);
    const std::string refused = err.substr(line, err.find('\n', line) - line);
    EXPECT_NE(refused.find(" to 127.0.0.1:" + std::to_string(kAgentPort) + " with owner-unknown"),
              std::string::npos)
        << refused;
    EXPECT_NE(refused.find("sock_diag: socket: Permission denied"), std::string::npos) << refused;
    EXPECT_NE(refused.find("open /proc/net/tcp6: No such file or directory"), std::string::npos)
        << refused;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
