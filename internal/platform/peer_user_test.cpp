// The Windows check's decisions, as tables: a loopback connection's user
// from what GetExtendedTcpTable and the processes' tokens may report, a
// process's user from its token or the process list, and whether the
// agent's token is elevated. Runs on every build; under Wine it is the only
// place where what real Windows gives (every connection under its process,
// the process list at level 1, an elevated token) can be shown.
#include "platform/peer_user.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using boost::asio::ip::make_address_v4;
using platform::PeerUser;
using platform::TcpOwnerRow;
using tcp = boost::asio::ip::tcp;

const tcp::endpoint kAgentEnd{make_address_v4("127.0.0.1"), 8730};
const tcp::endpoint kPeer{make_address_v4("127.0.0.1"), 51000};
const tcp::endpoint kListener{make_address_v4("127.0.0.1"), 8730};
const tcp::endpoint kNowhere{make_address_v4("0.0.0.0"), 0};

constexpr unsigned long kAgentPid = 4100;
constexpr unsigned long kBrowserPid = 5200;   // the agent's user
constexpr unsigned long kOtherPid = 6300;     // another user's browser
constexpr unsigned long kServicePid = 7400;   // runs as SYSTEM
constexpr unsigned long kGonePid = 8500;      // exited, or its token refused
constexpr const char* kUserSid = "S-1-5-21-1004336348-1177238915-682003330-1001";
constexpr const char* kOtherSid = "S-1-5-21-1004336348-1177238915-682003330-1002";
constexpr const char* kAdminSid = "S-1-5-21-1004336348-1177238915-682003330-500";

// The agent's end and the client's end of the connection.
TcpOwnerRow agentRow(unsigned long pid) { return {kAgentEnd, kPeer, false, pid}; }
TcpOwnerRow peerRow(unsigned long pid) { return {kPeer, kAgentEnd, false, pid}; }
// Rows of other connections, as any machine has.
TcpOwnerRow listenerRow(unsigned long pid) { return {kListener, kNowhere, true, pid}; }
TcpOwnerRow elsewhere(unsigned long pid) {
  return {{make_address_v4("192.168.1.5"), 50123}, {make_address_v4("142.250.1.1"), 443}, false, pid};
}

TEST(DecideWindowsPeerTest, Table) {
  const std::map<unsigned long, std::string> sids = {
      {kAgentPid, kUserSid}, {kBrowserPid, kUserSid}, {kOtherPid, kOtherSid},
      {kServicePid, "S-1-5-18"}};
  const struct {
    const char* name;
    std::vector<TcpOwnerRow> rows;
    std::string agentSid;
    PeerUser want;
    bool logged = false;  // an unknown owner the log hears of: not a client that had gone
  } kCases[] = {
      {"the user's browser", {listenerRow(kAgentPid), agentRow(kAgentPid), peerRow(kBrowserPid), elsewhere(900)},
       kUserSid, PeerUser::kSame},
      {"another user's browser", {agentRow(kAgentPid), peerRow(kOtherPid)}, kUserSid, PeerUser::kOther},
      {"a service as SYSTEM", {agentRow(kAgentPid), peerRow(kServicePid)}, kUserSid, PeerUser::kOther},
      // Administrator is a user like any other, both ways.
      {"agent as Administrator, the user's browser", {agentRow(kAgentPid), peerRow(kBrowserPid)},
       kAdminSid, PeerUser::kOther},
      {"the agent's own client", {agentRow(kAgentPid), peerRow(kAgentPid)}, "", PeerUser::kSame},
      {"an earlier connection's TIME_WAIT row beside it",
       {peerRow(0), agentRow(kAgentPid), peerRow(kOtherPid)}, kUserSid, PeerUser::kOther},
      // Nothing to go on: never let in.
      {"the client's process exited or refused its token", {agentRow(kAgentPid), peerRow(kGonePid)},
       kUserSid, PeerUser::kUnknown, true},
      {"the agent's SID unreadable", {agentRow(kAgentPid), peerRow(kBrowserPid)}, "", PeerUser::kUnknown, true},
      {"the client's end left the table", {agentRow(kAgentPid), elsewhere(900)}, kUserSid,
       PeerUser::kUnknown},
      {"the client's end under no process", {agentRow(kAgentPid), peerRow(0), elsewhere(900)},
       kUserSid, PeerUser::kUnknown},
      {"the client's end under two processes", {agentRow(kAgentPid), peerRow(kBrowserPid), peerRow(kOtherPid)},
       kUserSid, PeerUser::kUnknown, true},
      {"the agent's end under another process", {agentRow(kBrowserPid), peerRow(kBrowserPid)},
       kUserSid, PeerUser::kUnknown, true},
      {"the agent's end not listed", {peerRow(kBrowserPid), elsewhere(900)}, kUserSid, PeerUser::kUnknown, true},
      {"an empty table", {}, kUserSid, PeerUser::kUnknown},
      {"the same ports on another address",
       {agentRow(kAgentPid), {{make_address_v4("127.0.0.2"), 51000}, kAgentEnd, false, kBrowserPid}},
       kUserSid, PeerUser::kUnknown},
      // The agent's own end under no process: the system does not name
      // owners (Wine), the one case that cannot be told. Wine names a
      // process for some rows, never for a socket the agent accepted.
      {"no row names a process", {listenerRow(0), agentRow(0), peerRow(0), elsewhere(0)}, kUserSid,
       PeerUser::kUnreported},
      {"only the client's end named", {agentRow(0), peerRow(kOtherPid), elsewhere(900)}, kUserSid,
       PeerUser::kUnreported},
      {"no owner for the agent's end, and the client's end gone", {listenerRow(0), agentRow(0)},
       kUserSid, PeerUser::kUnknown},
      {"no owners, and the agent's end gone", {peerRow(0)}, kUserSid, PeerUser::kUnknown, true},
      {"the agent's end under no process and under another", {agentRow(0), agentRow(kBrowserPid), peerRow(0)},
       kUserSid, PeerUser::kUnknown, true},
  };
  const platform::UserSidOf sidOf = [&](unsigned long pid) -> platform::ProcessUser {
    auto it = sids.find(pid);
    if (it == sids.end()) return {{}, "OpenProcess: access denied", "gone.exe"};
    return {it->second, {}, "app.exe"};
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const platform::PeerFinding got =
        platform::DecideWindowsPeer(c.rows, kAgentEnd, kPeer, kAgentPid, c.agentSid, sidOf);
    EXPECT_EQ(got.user, c.want);
    EXPECT_EQ(!got.failed.empty(), c.logged) << got.failed;
  }
  // What the log is told when the client's user cannot be read: the
  // process, and why.
  const platform::PeerFinding gone = platform::DecideWindowsPeer(
      {agentRow(kAgentPid), peerRow(kGonePid)}, kAgentEnd, kPeer, kAgentPid, kUserSid, sidOf);
  EXPECT_EQ(gone.pid, kGonePid);
  EXPECT_EQ(gone.image, "gone.exe");
  EXPECT_EQ(gone.failed, "OpenProcess: access denied");
}

// The user of the client's process when its process or token refuses the
// agent: the process list's SID for it, never its session alone.
TEST(DecideProcessUserTest, Table) {
  constexpr unsigned long kPid = 5200;
  const std::vector<platform::WtsProcess> listed = {
      {900, 0, "S-1-5-18", "services.exe"},
      {kPid, 1, kOtherSid, "chrome.exe"},
  };
  const std::vector<platform::WtsProcess> noSid = {{kPid, 1, "", "chrome.exe"}};
  const std::vector<platform::WtsProcess> without = {{900, 0, "S-1-5-18", "services.exe"}};
  const auto facts = [](std::string tokenSid, std::string call, unsigned long error,
                        std::optional<std::vector<platform::WtsProcess>> rows,
                        std::string listFailed = {}) {
    return platform::ProcessFacts{std::move(tokenSid), std::move(call), error, std::move(rows),
                                  std::move(listFailed)};
  };
  const auto describe = [](unsigned long e) { return "error " + std::to_string(e); };
  const struct {
    const char* name;
    platform::ProcessFacts facts;
    platform::ProcessUser want;
  } kCases[] = {
      {"the token read", facts(kUserSid, "", 0, std::nullopt), {kUserSid, "", ""}},
      {"the process refused: the list names its user",
       facts("", "OpenProcess", platform::kAccessDenied, listed), {kOtherSid, "", "chrome.exe"}},
      {"the token refused: the list names its user",
       facts("", "OpenProcessToken", platform::kAccessDenied, listed), {kOtherSid, "", "chrome.exe"}},
      // A session is not a user: a row without a SID gives nothing.
      {"the list names no user for it", facts("", "OpenProcess", platform::kAccessDenied, noSid),
       {"", "OpenProcess: error 5; WTSEnumerateProcessesExW names no user for it", "chrome.exe"}},
      {"not in the list: it exited", facts("", "OpenProcess", platform::kAccessDenied, without),
       {"", "", ""}},
      // Wine: level 1 is not implemented.
      {"the list cannot be read",
       facts("", "OpenProcess", platform::kAccessDenied, std::nullopt,
             "The request is not supported. (120)"),
       {"", "OpenProcess: error 5; WTSEnumerateProcessesExW: The request is not supported. (120)", ""}},
      {"no such process: it exited", facts("", "OpenProcess", platform::kNoSuchProcess, std::nullopt),
       {"", "", ""}},
      {"another failure", facts("", "OpenProcessToken", 1450, std::nullopt),
       {"", "OpenProcessToken: error 1450", ""}},
      {"the token's user unreadable", facts("", "GetTokenInformation", 122, std::nullopt),
       {"", "GetTokenInformation: error 122", ""}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const platform::ProcessUser got = platform::DecideProcessUser(kPid, c.facts, describe);
    EXPECT_EQ(got.sid, c.want.sid);
    EXPECT_EQ(got.failed, c.want.failed);
    EXPECT_EQ(got.image, c.want.image);
  }
}

// Whether the agent's token gets the start-up warning.
TEST(DecideElevatedTest, Table) {
  const struct {
    const char* name;
    platform::TokenFacts token;
    bool want;
  } kCases[] = {
      {"a user's token", {false, kUserSid}, false},
      {"elevated", {true, kUserSid}, true},
      {"elevated as Administrator", {true, kAdminSid}, true},
      {"Administrator, UAC filtered", {false, kAdminSid}, false},
      {"LocalSystem", {false, "S-1-5-18"}, true},
      {"LocalService", {std::nullopt, "S-1-5-19"}, true},
      {"NetworkService", {false, "S-1-5-20"}, true},
      {"nothing readable", {std::nullopt, ""}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::DecideElevated(c.token), c.want);
  }
}

}  // namespace
