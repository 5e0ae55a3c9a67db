// The Windows check's decision on a loopback connection's user, as a table
// of what GetExtendedTcpTable and the processes' tokens may report. Runs on
// every build; under Wine it is the only place where the rows real Windows
// gives (every connection under its process) can be shown.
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
       kUserSid, PeerUser::kUnknown},
      {"the agent's SID unreadable", {agentRow(kAgentPid), peerRow(kBrowserPid)}, "", PeerUser::kUnknown},
      {"the client's end left the table", {agentRow(kAgentPid), elsewhere(900)}, kUserSid,
       PeerUser::kUnknown},
      {"the client's end under no process", {agentRow(kAgentPid), peerRow(0), elsewhere(900)},
       kUserSid, PeerUser::kUnknown},
      {"the client's end under two processes", {agentRow(kAgentPid), peerRow(kBrowserPid), peerRow(kOtherPid)},
       kUserSid, PeerUser::kUnknown},
      {"the agent's end under another process", {agentRow(kBrowserPid), peerRow(kBrowserPid)},
       kUserSid, PeerUser::kUnknown},
      {"the agent's end not listed", {peerRow(kBrowserPid), elsewhere(900)}, kUserSid, PeerUser::kUnknown},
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
      {"no owners, and the agent's end gone", {peerRow(0)}, kUserSid, PeerUser::kUnknown},
      {"the agent's end under no process and under another", {agentRow(0), agentRow(kBrowserPid), peerRow(0)},
       kUserSid, PeerUser::kUnknown},
  };
  const platform::UserSidOf sidOf = [&](unsigned long pid) -> std::optional<std::string> {
    auto it = sids.find(pid);
    if (it == sids.end()) return std::nullopt;
    return it->second;
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::DecideWindowsPeer(c.rows, kAgentEnd, kPeer, kAgentPid, c.agentSid, sidOf),
              c.want);
  }
}

}  // namespace
