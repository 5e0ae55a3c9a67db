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
#include "lab.hpp"
#include "support/child.hpp"
#include "support/skip.hpp"

#include <gtest/gtest.h>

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

  // Both users at once, each with many connections open together.
  auto root = startClient(lab, false);
  auto nobody = startClient(lab, true);
  EXPECT_EQ(root->Wait(60s), 0) << root->Stderr();
  EXPECT_EQ(nobody->Wait(60s), 0) << nobody->Stderr();
  const auto mine = report(*root), others = report(*nobody);
  EXPECT_EQ(mine.size(), 3u * kEach + 1) << root->Stdout() << root->Stderr();
  EXPECT_EQ(others.size(), 3u * kEach + 1) << nobody->Stdout() << nobody->Stderr();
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
  for (const Reply& r : others) {
    SCOPED_TRACE(r.name + " " + r.status + " " + r.body);
    EXPECT_EQ(r.status, "403");
    EXPECT_EQ(r.body, kRefusal);
    EXPECT_EQ(r.cors, r.name == "health-no-origin" ? "-" : "cors");
  }
  EXPECT_EQ(log.find(unreported), std::string::npos) << log;
}

}  // namespace
