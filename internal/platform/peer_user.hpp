// Who is on the other end of a loopback connection: the user of the client's
// process, against the user the agent runs as. peer_user_posix.cpp and
// peer_user_windows.cpp gather the facts; peer_user.cpp holds the Windows
// decision, pure, so that it is tested as a table on every build.
#pragma once

#include "common/error.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Whose process holds the client end of a connection that the agent
// accepted on the loopback interface, against the user the agent runs as.
// Root and Administrator are users like any other.
enum class PeerUser {
  kSame,        // the user the agent runs as
  kOther,       // another user
  kUnknown,     // could not be told: the connection left the table, the
                // process holding it exited or closed it, a call failed
  kUnreported,  // the system does not name the process of a connection
                // (Wine): no connection's user can be told, now or later
};

// The user of the peer of the connection that the agent accepted on
// `agentEnd` from `peer`, looked up once more when the first look finds
// nothing. Linux: the uid of the client's socket, found by its exact
// endpoints through NETLINK_SOCK_DIAG, against the effective uid (the
// calling thread's, read at its first look-up); a socket that no process
// holds any more (closed, TIME_WAIT) is kUnknown. Windows:
// the owner PID of the client's row in GetExtendedTcpTable and that
// process's token user SID, against the agent's (DecideWindowsPeer); once
// the table has shown that the system does not name owners, kUnreported
// from then on without reading it again (Wine takes up to a fifth of a
// second per read). Blocks the caller for the look-up: a few microseconds
// on Linux. Safe from any thread.
PeerUser LoopbackPeerUser(const boost::asio::ip::tcp::endpoint& agentEnd,
                          const boost::asio::ip::tcp::endpoint& peer);

// One IPv4 row of the system's TCP table with the process that owns it.
struct TcpOwnerRow {
  boost::asio::ip::tcp::endpoint local, remote;
  bool listening = false;
  unsigned long pid = 0;  // 0: the row names no process
};

// Which rows TcpOwnerRows reads.
enum class TcpRows { kConnections, kListeners, kAll };

// The system's IPv4 TCP table with each row's owner PID
// (GetExtendedTcpTable, TCP_TABLE_OWNER_PID_*), or the call's error.
// Windows only.
common::Result<std::vector<TcpOwnerRow>> TcpOwnerRows(TcpRows which);

// The user SID (string form) of the process `pid`, when it can be read.
using UserSidOf = std::function<std::optional<std::string>(unsigned long pid)>;

// What the Windows check makes of the TCP table read after the accept:
// the rows whose endpoints are those of the connection (the agent's end:
// local `agentEnd`, remote `peer`; the client's end the reverse), the
// agent's PID and user SID, and the user SID of the client's process.
//   - Both ends listed, the agent's end under no process: kUnreported.
//     Windows lists a connection that a process holds open under that
//     process, so the agent's own end under the agent's PID; a system that
//     does not (Wine 8 names no process for an accepted socket) cannot
//     tell anyone's connections apart.
//   - The agent's end not listed, or under another process; the client's
//     end not listed, under no process, or under two; a SID that cannot be
//     read: kUnknown.
//   - Otherwise kSame when the client's process is the agent or runs as
//     the agent's user SID, else kOther.
// Pure: every fact comes in as an argument (the tests give them as tables).
PeerUser DecideWindowsPeer(const std::vector<TcpOwnerRow>& rows,
                           const boost::asio::ip::tcp::endpoint& agentEnd,
                           const boost::asio::ip::tcp::endpoint& peer, unsigned long agentPid,
                           std::string_view agentSid, const UserSidOf& userSidOf);

}  // namespace platform
