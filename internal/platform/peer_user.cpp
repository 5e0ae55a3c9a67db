// The decisions of the Windows check on a loopback connection's user, and of
// whether the agent's token is elevated, kept apart from the calls that
// gather their facts so that they can be tested as tables on every build.
// No operating-system header.
#include "platform/peer_user.hpp"

namespace platform {

PeerFinding DecideWindowsPeer(const std::vector<TcpOwnerRow>& rows,
                              const boost::asio::ip::tcp::endpoint& agentEnd,
                              const boost::asio::ip::tcp::endpoint& peer,
                              unsigned long agentPid, std::string_view agentSid,
                              const UserSidOf& userSidOf) {
  bool agentListed = false, agentOwned = false, agentElsewhere = false, peerListed = false;
  bool peerAmbiguous = false;
  unsigned long peerPid = 0;
  for (const TcpOwnerRow& r : rows) {
    if (r.listening) continue;
    if (r.local == agentEnd && r.remote == peer) {
      agentListed = true;
      agentOwned = agentOwned || r.pid == agentPid;
      agentElsewhere = agentElsewhere || (r.pid != 0 && r.pid != agentPid);
    } else if (r.local == peer && r.remote == agentEnd) {
      peerListed = true;
      // A row of an earlier connection on the same ports (TIME_WAIT) names
      // no process; two processes for one end leave nothing to trust.
      if (r.pid == 0) continue;
      if (peerPid != 0 && peerPid != r.pid) peerAmbiguous = true;
      peerPid = r.pid;
    }
  }
  if (!agentOwned) {
    // The agent's own end, which it holds open, listed under no process:
    // the system does not name owners (Wine). Neither end listed: the
    // client reset the connection. Anything else is not right.
    if (agentListed && !agentElsewhere && peerListed) return PeerUser::kUnreported;
    if (!peerListed) return PeerUser::kUnknown;
    const char* odd = agentElsewhere ? "lists the agent's end under another process"
                      : agentListed  ? "lists the agent's end under no process"
                                     : "does not list the agent's end";
    return {PeerUser::kUnknown, std::string("GetExtendedTcpTable ") + odd};
  }
  // The client's end gone from the table, or left only as an earlier
  // connection's row: it closed before the look-up.
  if (peerPid == 0) return PeerUser::kUnknown;
  if (peerAmbiguous) {
    return {PeerUser::kUnknown, "GetExtendedTcpTable lists the client's end under two processes"};
  }
  if (peerPid == agentPid) return PeerUser::kSame;
  if (agentSid.empty()) {
    return {PeerUser::kUnknown, "the agent's own user SID could not be read", peerPid};
  }
  ProcessUser peerUser = userSidOf(peerPid);
  if (peerUser.sid.empty()) {
    return {PeerUser::kUnknown, std::move(peerUser.failed), peerPid, std::move(peerUser.image)};
  }
  return {peerUser.sid == agentSid ? PeerUser::kSame : PeerUser::kOther, {}, peerPid,
          std::move(peerUser.image)};
}

ProcessUser DecideProcessUser(unsigned long pid, const ProcessFacts& facts,
                              const std::function<std::string(unsigned long)>& describe) {
  if (!facts.tokenSid.empty()) return {facts.tokenSid, {}, {}};
  // No such process: it exited after the table named it.
  if (facts.error == kNoSuchProcess && facts.failedCall == "OpenProcess") return {};
  std::string failed = facts.failedCall + ": " + describe(facts.error);
  if (facts.error != kAccessDenied) return {{}, std::move(failed), {}};
  if (!facts.listed) return {{}, failed + "; WTSEnumerateProcessesExW: " + facts.listFailed, {}};
  for (const WtsProcess& p : *facts.listed) {
    if (p.pid != pid) continue;
    // Only the user the list names counts, never the session the row is in.
    if (p.sid.empty()) {
      return {{}, failed + "; WTSEnumerateProcessesExW names no user for it", p.image};
    }
    return {p.sid, {}, p.image};
  }
  return {};  // not listed any more: it exited
}

bool DecideElevated(const TokenFacts& token) {
  for (const char* service : {"S-1-5-18", "S-1-5-19", "S-1-5-20"}) {
    if (token.userSid == service) return true;
  }
  return token.elevated.value_or(false);
}

}  // namespace platform
