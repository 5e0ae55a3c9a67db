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

// What a look-up found. For kUnknown, `failed` says which calls failed and
// with which error ("sock_diag: socket: Protocol not supported; ..."); it is
// empty when every call worked and the client was simply gone (closed,
// exited) by the time it was looked up. `pid` and `image` name the client's
// process where the system told them (Windows), else 0 and empty.
struct PeerFinding {
  PeerFinding(PeerUser u = PeerUser::kUnknown) : user(u) {}  // NOLINT: a verdict is a finding
  PeerFinding(PeerUser u, std::string failedCalls, unsigned long peerPid = 0,
              std::string peerImage = {})
      : user(u), failed(std::move(failedCalls)), pid(peerPid), image(std::move(peerImage)) {}
  PeerUser user;
  std::string failed;
  unsigned long pid = 0;
  std::string image;
};

// The user of the peer of the connection that the agent accepted on
// `agentEnd` from `peer`, looked up once more when the first look finds
// nothing. Linux: the uid of the client's socket, found by its exact
// endpoints through NETLINK_SOCK_DIAG or, when that finds nothing or cannot
// run (a container, a seccomp filter, a kernel without it), in
// /proc/net/tcp or /proc/net/tcp6, against the effective uid (the calling
// thread's, read at its first look-up); a socket that no process holds any
// more (closed, TIME_WAIT) is kUnknown. Windows: the owner PID of the
// client's row in GetExtendedTcpTable and that process's token user SID
// or, when its process or token refuses access, the user SID that
// WTSEnumerateProcessesExW lists for it (DecideProcessUser), against the
// agent's (DecideWindowsPeer); once the table has shown that the system does
// not name owners, kUnreported from then on without reading it again (Wine
// takes up to a fifth of a second per read). Blocks the caller for the
// look-up: a few microseconds on Linux. Safe from any thread.
PeerFinding LoopbackPeerUser(const boost::asio::ip::tcp::endpoint& agentEnd,
                             const boost::asio::ip::tcp::endpoint& peer);

// Whether the agent runs with the system's highest rights, as an account no
// browser runs as: on POSIX as root (effective uid 0); on Windows with an
// elevated token, or as one of the service accounts (DecideElevated). Its
// owner check then serves only programs of that account.
bool RunsElevated();

// What Windows says of the agent's token: TokenElevation's TokenIsElevated
// (nullopt when it cannot be read) and the token's user SID.
struct TokenFacts {
  std::optional<bool> elevated;
  std::string userSid;
};

// Elevated: TokenIsElevated set, or the user is LocalSystem, LocalService or
// NetworkService (S-1-5-18, -19, -20), whose programs are services. What
// cannot be read counts as not elevated: the warning it drives must not
// appear for an ordinary user. Pure.
bool DecideElevated(const TokenFacts& token);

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

// The user SID (string form) of a process, or why it could not be read
// (`failed`, empty when the process had simply exited), and its image name
// when the system gave it.
struct ProcessUser {
  std::string sid;
  std::string failed;
  std::string image;
};
using UserSidOf = std::function<ProcessUser(unsigned long pid)>;

// One process as WTSEnumerateProcessesExW (level 1) lists it; `sid` empty
// when the row names no user.
struct WtsProcess {
  unsigned long pid = 0;
  unsigned long session = 0;
  std::string sid;
  std::string image;
};

// What opening process `pid` gave: the token's user SID, or the call that
// failed ("OpenProcess", "OpenProcessToken") and its error code; and, read
// only when that error is access denied (5), WTSEnumerateProcessesExW's
// list or its error text.
struct ProcessFacts {
  std::string tokenSid;
  std::string failedCall;
  unsigned long error = 0;
  std::optional<std::vector<WtsProcess>> listed;
  std::string listFailed;
};

// Windows' error code for access denied (ERROR_ACCESS_DENIED), and for a
// process id of no process (ERROR_INVALID_PARAMETER).
inline constexpr unsigned long kAccessDenied = 5;
inline constexpr unsigned long kNoSuchProcess = 87;

// The user of process `pid` from those facts: the token's SID; when the
// token could not be opened for access denied, the SID of `pid`'s row in
// the process list. A row without a SID gives nothing, whatever its session
// (a session is not a user: another user's program may run in it); a
// process that is not listed, or that did not exist, had exited (empty
// `failed`); any other failure names its calls. `describe(error)` gives an
// error code's text. Pure.
ProcessUser DecideProcessUser(unsigned long pid, const ProcessFacts& facts,
                              const std::function<std::string(unsigned long)>& describe);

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
// The finding names the client's PID, and what `userSidOf` said of it.
// Pure: every fact comes in as an argument (the tests give them as tables).
PeerFinding DecideWindowsPeer(const std::vector<TcpOwnerRow>& rows,
                           const boost::asio::ip::tcp::endpoint& agentEnd,
                              const boost::asio::ip::tcp::endpoint& peer,
                              unsigned long agentPid, std::string_view agentSid,
                              const UserSidOf& userSidOf);

}  // namespace platform
