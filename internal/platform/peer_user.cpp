// The decision of the Windows check on a loopback connection's user, kept
// apart from the calls that gather its facts so that it can be tested as a
// table on every build. No operating-system header.
#include "platform/peer_user.hpp"

namespace platform {

PeerUser DecideWindowsPeer(const std::vector<TcpOwnerRow>& rows,
                           const boost::asio::ip::tcp::endpoint& agentEnd,
                           const boost::asio::ip::tcp::endpoint& peer, unsigned long agentPid,
                           std::string_view agentSid, const UserSidOf& userSidOf) {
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
    // the system does not name owners (Wine). Anything else is not right.
    const bool unreported = agentListed && !agentElsewhere && peerListed;
    return unreported ? PeerUser::kUnreported : PeerUser::kUnknown;
  }
  if (peerPid == 0 || peerAmbiguous) return PeerUser::kUnknown;
  if (peerPid == agentPid) return PeerUser::kSame;
  if (agentSid.empty()) return PeerUser::kUnknown;
  const std::optional<std::string> sid = userSidOf(peerPid);
  if (!sid || sid->empty()) return PeerUser::kUnknown;
  return *sid == agentSid ? PeerUser::kSame : PeerUser::kOther;
}

}  // namespace platform
