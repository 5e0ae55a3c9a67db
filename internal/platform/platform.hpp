// Everything that differs between operating systems lives behind this header.
// platform_posix.cpp and platform_windows.cpp are its two branches; no other
// file includes an operating-system header.
#pragma once

#include "common/error.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// True in the Windows build.
bool IsWindows();

// The program's arguments after its name, in UTF-8. On Windows they are
// read from the UTF-16 command line (argv, in the ANSI code page, is
// ignored); elsewhere argv's bytes are taken unchanged. Error: an argument
// that is not valid Unicode (Windows). Call once, from main.
common::Result<std::vector<std::string>> Arguments(int argc, char** argv);

// The environment variable `name` in UTF-8; nullopt when it is unset or
// empty.
std::optional<std::string> GetEnv(const char* name);

// The user's home directory, or the lookup's error.
common::Result<std::string> HomeDir();

// The home directory as a person writes it in a path shown to them:
// "~" or "%USERPROFILE%".
std::string HomeDirText();

// The machine's host name as the system reports it; empty when unavailable.
std::string HostName();

// The separator between path elements ('/' or '\\').
char PathSeparator();

// One address of a network interface.
struct InterfaceAddr {
  bool isIP = false;              // false: another kind of address (link layer, ...)
  std::vector<std::uint8_t> ip;   // 4 or 16 bytes when isIP
  std::vector<std::uint8_t> mask; // same length as ip when isIP
  std::string ifName;
  unsigned ifIndex = 0;
};

// Every address of every interface, in the order the system reports them.
// Interfaces are not filtered by state or kind. Failures yield fewer entries.
std::vector<InterfaceAddr> InterfaceAddrs();

// ---- What diagnosing discovery reads from the system ------------------------
// Facts only: the adapters, the routes, the neighbour table, and on Windows
// what the network list and the firewall answered. Deciding what they mean
// is left to pure functions elsewhere, so that what Wine cannot show is
// still checked as a table of answers.

// The kind of link an adapter reports (its link type, never its driver):
// a namespace's veth is an Ethernet link like any other.
enum class LinkMedia { kOther, kEthernet, kWifi, kLoopback, kTunnel };

struct Ipv4Prefix {
  std::array<std::uint8_t, 4> addr{};
  int length = 0;  // 0 to 32
};

struct AdapterFacts {
  unsigned index = 0;
  std::string name;         // Windows: FriendlyName; elsewhere the interface name
  std::string description;  // Windows: Description; elsewhere empty
  LinkMedia media = LinkMedia::kOther;
  std::vector<std::uint8_t> mac;  // empty when the link has none
  bool up = false;                // operationally up (a carrier, a connection)
  std::vector<Ipv4Prefix> ipv4;
  int ipv6 = 0;  // IPv6 addresses other than link-local ones
  std::optional<std::array<std::uint8_t, 4>> gateway;  // its IPv4 default gateway
};

// Every adapter, in the order the system lists them; empty when they cannot
// be read. POSIX: getifaddrs (link type and MAC from the packet addresses,
// Wi-Fi from /sys/class/net) and the default routes of the route table.
// Windows: GetAdaptersAddresses (IfType, TunnelType, gateways).
std::vector<AdapterFacts> Adapters();

// The link media Windows' IfType and TunnelType numbers stand for. Windows
// only (the numbers are Windows' own).
LinkMedia MediaFromWindows(unsigned long ifType, unsigned long tunnelType);

// Which adapter (its index) the system's routes pick. Read from the route
// table: nothing is sent. nullopt when the table cannot be read or holds no
// such route.
struct RouteFacts {
  std::optional<unsigned> multicast;  // the route to 224.0.0.251
  std::optional<unsigned> byDefault;  // the default route (0.0.0.0/0) of the lowest metric
};
RouteFacts Routes();

// One entry of the IPv4 neighbour (ARP) table.
struct NeighbourFacts {
  unsigned index = 0;
  std::array<std::uint8_t, 4> addr{};
  bool resolved = false;  // a link address is known for it (not incomplete or failed)
};
// The IPv4 neighbour table; nullopt when it cannot be read.
std::optional<std::vector<NeighbourFacts>> Neighbours();

// Windows' own numbers in SecurityFacts (netlistmgr.h, netfw.h, winerror.h),
// for the code that judges them on any system.
namespace win {
inline constexpr std::int32_t kENotImpl = static_cast<std::int32_t>(0x80004001u);
inline constexpr int kCategoryPublic = 0, kCategoryPrivate = 1, kCategoryDomain = 2;
inline constexpr std::int32_t kProfileDomain = 1, kProfilePrivate = 2, kProfilePublic = 4,
                              kProfileAll = 0x7FFFFFFF;
inline constexpr int kActionBlock = 0, kActionAllow = 1;
inline constexpr int kDirectionIn = 1, kDirectionOut = 2;
inline bool Succeeded(std::int32_t hr) { return hr >= 0; }
}  // namespace win

// What Windows' network list said about one network an adapter is
// connected to. Every answer keeps its HRESULT.
struct NetworkCategoryRead {
  unsigned index = 0;  // the adapter
  std::int32_t hrName = 0;
  std::int32_t hrCategory = 0;
  int category = -1;  // NLM_NETWORK_CATEGORY, when hrCategory succeeded
};

// The firewall's settings for one current profile.
struct FirewallProfileRead {
  std::int32_t type = 0;  // win::kProfileDomain, kProfilePrivate or kProfilePublic
  std::int32_t hrEnabled = 0;
  bool enabled = false;
  std::int32_t hrBlockAll = 0;
  bool blockAllInbound = false;
  std::int32_t hrInbound = 0;
  int defaultInbound = -1;  // win::kActionBlock or kActionAllow
};

// A firewall rule whose program is this exe.
struct FirewallRuleRead {
  std::string name;
  int direction = 0;  // win::kDirectionIn or kDirectionOut
  int action = 0;     // win::kActionBlock or kActionAllow
  bool enabled = false;
  std::int32_t profiles = 0;  // a mask of win::kProfile*
};

struct SecurityFacts {
  bool windows = false;  // false: nothing was read (not Windows)
  std::int32_t hrNetworkList = 0;  // creating the network list, listing its networks
  std::vector<NetworkCategoryRead> categories;
  std::int32_t hrFirewall = 0;  // creating the firewall policy object
  std::int32_t hrProfiles = 0;  // its current profile types
  std::int32_t currentProfiles = 0;
  std::vector<FirewallProfileRead> profiles;  // one per current profile
  std::int32_t hrRules = 0;  // listing the rules
  std::vector<FirewallRuleRead> rules;  // the rules naming this exe (the path is not kept)
};

// Asks Windows' network list (INetworkListManager) for the category of each
// connected network and its adapters, and the firewall (INetFwPolicy2) for
// its current profiles and the rules that name this exe. COM calls that may
// take a while: call it on a thread of its own, never the agent's. Outside
// Windows it returns at once with `windows` false.
SecurityFacts ReadSecurityFacts();
// ---- (end of what diagnosing discovery reads) ------------------------------

// Reads a whole file. A missing file gives the kind
// std::errc::no_such_file_or_directory; texts read "open PATH: reason".
common::Result<std::string> ReadFile(const std::string& path);

// Creates `dir` and every missing parent with owner-only access (0700).
// Directories that exist are left as they are.
common::Error MakeDirs(const std::string& dir);

// Puts a file holding `data` at `path`, whole or not at all, readable and
// writable by the owner alone (0600, or an owner-only ACL): writes a
// temporary file beside it, flushes it to disk, then moves it into place
// without replacing anything (and on POSIX flushes the directory). When
// `path` already exists nothing changes and the kind is
// std::errc::file_exists. On any failure the temporary file is removed.
// Texts read "create PATH: reason", "write PATH: reason", ....
common::Error PublishFileOwnerOnly(const std::string& path, const std::string& data);

// Removes the temporary files that PublishFileOwnerOnly(path, ...) left
// behind (a crash, a power cut) and that were last written more than `age`
// ago: younger ones may belong to a program writing them right now. Errors
// are ignored; the count removed is returned.
int RemoveStaleTemporaries(const std::string& path, std::chrono::seconds age);

// The two text streams a console program writes to.
enum class Stream { kOut, kErr };

// Writes all of `text` (UTF-8) to the stream, blocking until it is written.
// A Windows console gets it as UTF-16 text, so every character shows as it
// is; a pipe or file gets the bytes unchanged (on Windows with each line
// feed written as CR LF, the platform's text convention). False when the
// stream is missing or the write failed. Safe from any thread; takes no C
// runtime lock, so a write blocked here never holds up another thread's
// exit.
bool WriteStream(Stream s, std::string_view text);

// What the process knows about its console.
struct ConsoleFacts {
  bool inputIsConsole = false;  // standard input reads from a console
  bool errorIsConsole = false;  // standard error writes to a console
  unsigned processes = 0;       // processes attached to that console; 0: no console
};
ConsoleFacts ReadConsoleFacts();

// Waits until the user presses Enter on the console. Returns at once when
// standard input is not a console or reading fails; does nothing outside
// Windows.
void WaitForEnter();

// Whether a listening socket may set SO_REUSEADDR. On POSIX it only lets a
// restarted server rebind while old connections linger in TIME_WAIT; on
// Windows it would let the listener take a port another program holds.
bool ListenerMayReuseAddress();

// How a connection to a device notices that the device has gone (left the
// network, slept, dropped wireless debugging) without a word: after `idle`
// without traffic the system sends a probe every `interval`, and `probes`
// unanswered ones fail the connection; data that the device does not
// acknowledge fails it after the same time, idle + interval * probes.
struct KeepAlive {
  std::chrono::seconds idle{1};
  std::chrono::seconds interval{1};
  int probes = 10;
  std::chrono::milliseconds UnackedLimit() const {
    return std::chrono::milliseconds(idle + interval * probes);
  }
};

// Turns keepalive on for the connected socket `sock` with `k` and bounds
// unacknowledged data by k.UnackedLimit(). POSIX: SO_KEEPALIVE,
// TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT and TCP_USER_TIMEOUT. Windows:
// SIO_KEEPALIVE_VALS (every version: idle and interval in milliseconds,
// 10 probes), TCP_KEEPCNT where the system has it (Windows 10 1703 on) and
// TCP_MAXRT. The connection works without them: callers may ignore the
// error, which names the first option refused. A connection whose peer may
// keep its receive window closed for long also needs FitUnackedLimit.
common::Error SetKeepAlive(boost::asio::ip::tcp::socket& sock, const KeepAlive& k = {});

// The values SetKeepAlive hands to Windows for `k`: SIO_KEEPALIVE_VALS's
// idle time and interval in milliseconds, TCP_KEEPCNT, and TCP_MAXRT in
// whole seconds (rounded up). Windows only.
struct WindowsKeepAlive {
  unsigned long idleMs = 0, intervalMs = 0, probes = 0, maxRtSeconds = 0;
  bool operator==(const WindowsKeepAlive&) const = default;
};
WindowsKeepAlive WindowsKeepAliveValues(const KeepAlive& k);

// On Linux the bound on unacknowledged data (TCP_USER_TIMEOUT) also bounds,
// from kernel 5.11 on, how long the peer may keep its receive window
// closed, even while it answers every window probe: a device that is there
// but has stopped reading (its storage stalled under a large push) would be
// dropped as gone after k.UnackedLimit(). A connection whose peer may stall
// so has its bound fitted about once a second (FitUnackedLimit): off while
// the window is closed and the peer answers, on otherwise. Windows'
// TCP_MAXRT counts retransmissions only, so there nothing needs fitting.
//
// True where FitUnackedLimit does something (Linux).
bool UnackedLimitNeedsFitting();

// A connection's send side at one moment.
struct SendState {
  unsigned unacked = 0;  // segments sent and not yet acknowledged
  unsigned notSent = 0;  // bytes queued and not yet sent
  unsigned probes = 0;   // probes in a row that went unanswered
};

// Whether the bound on unacknowledged data belongs on in state `s`. It is
// off only while the peer's window is closed (nothing in flight, data
// waiting) and the peer answers the window probes: an answer resets the
// count, so two unanswered in a row mean a peer that has gone. Then the
// bound is on again and the system ends the connection at its next probe.
inline bool UnackedLimitWanted(const SendState& s) {
  const bool windowClosed = s.unacked == 0 && s.notSent > 0;
  return !windowClosed || s.probes >= 2;
}

// Reads the send side of the connected socket `sock` and turns the bound
// on unacknowledged data (k.UnackedLimit(), as SetKeepAlive set it) off or
// on as UnackedLimitWanted says. `on` is the state last set: true after
// SetKeepAlive; the call updates it. Errors: the system's, naming the
// option or request refused. Does nothing where UnackedLimitNeedsFitting()
// is false.
common::Error FitUnackedLimit(boost::asio::ip::tcp::socket& sock, const KeepAlive& k, bool& on);

// Whether `ec`, a failed read or write of a connection, says that the peer
// stopped answering: keepalive probes or retransmissions went unanswered,
// or the host became unreachable while they ran. ETIMEDOUT, EHOSTUNREACH,
// ENETUNREACH; on Windows also WSAENETRESET and WSAECONNABORTED, and the
// numbers a completion port reports for these (ERROR_SEM_TIMEOUT, ...).
bool IsPeerGone(const std::error_code& ec) noexcept;

// Watches for the user's requests to stop the process: interrupt and
// terminate, and on a Windows console Ctrl+C, Ctrl+Break, closing the
// window, log-off and shutdown. The first one calls `onStop` on `io`'s
// thread. Destroy the watcher once the agent has wound down, before `io`:
// on Windows the system ends the process as soon as the handler of a close,
// log-off or shutdown event returns, so that handler waits (a few seconds
// at most) for the watcher to go. One watcher at a time.
class StopRequests {
 public:
  StopRequests(boost::asio::io_context& io, std::function<void()> onStop);
  ~StopRequests();
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

 private:
  struct state;
  std::unique_ptr<state> state_;
};

// What a Windows console control event (its number: CTRL_C_EVENT, ...)
// makes the agent do. Windows ends the process as soon as the handler of a
// close, log-off or shutdown event returns, so for those the handler holds
// on (up to 4 s) until the stop watcher is gone. Windows only.
enum class ConsoleEventAction {
  kPassOn,        // not ours: the next handler (or Windows' default) runs
  kStop,          // stop; the process ends when the agent has stopped
  kStopAndHold,   // stop, and hold the handler while the agent winds down
};
ConsoleEventAction ActionForConsoleEvent(unsigned long type);

// The security descriptor, in SDDL, that MakeDirs and PublishFileOwnerOnly
// give what they create: a protected DACL granting full access to the user
// the agent runs as and nobody else. Empty when the user's SID cannot be
// read (they then refuse to create anything). Windows only.
std::string OwnerOnlySddl();

// --- The log file, and what the windowless agent asks of the system ---------

// A text file written at its end, as a log is. Others may read it, and
// rename or delete it, while it is open (Windows shares it for all three).
class AppendFile {
 public:
  // Opens `path` for appending, creating it when missing (0600 on POSIX; on
  // Windows with the access its folder passes on). Texts read
  // "open PATH: reason".
  static common::Result<std::unique_ptr<AppendFile>> Open(const std::string& path);
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Appends all of `text` (UTF-8); on Windows each line feed is written as
  // CR LF. False when the write failed.
  bool Write(std::string_view text);
  // The file's size when opened plus the bytes written since.
  std::uint64_t Size() const;

 private:
  struct state;
  explicit AppendFile(std::unique_ptr<state> s);
  std::unique_ptr<state> state_;
};

// Renames the file `from` to `to`, replacing a file named `to`.
common::Error RenameReplacing(const std::string& from, const std::string& to);

// Removes the file `path`; one that does not exist is no error.
common::Error RemoveFile(const std::string& path);

// `path` made absolute against the current folder; unchanged when it
// already is, or when the system cannot say.
std::string FullPath(const std::string& path);

// The full path of the running program's file.
common::Result<std::string> ExePath();

// The user's folder for local application data (%LOCALAPPDATA%). An error
// outside Windows, which has no such folder.
common::Result<std::string> LocalAppDataDir();

// The process listening on TCP port `port` of 127.0.0.1 (or of every IPv4
// address), as the system's table of listeners names it; nullopt when none
// is listed or the system does not say (Wine lists every owner as 0).
// Windows only: nullopt elsewhere.
std::optional<std::uint32_t> PortListenerProcess(int port);

// The Windows session that process `pid` runs in, or this process when
// `pid` is nullopt; nullopt when it cannot be read (and outside Windows).
std::optional<std::uint32_t> ProcessSession(std::optional<std::uint32_t> pid = std::nullopt);

// UTF-8 to UTF-16, nullopt for bytes that are not UTF-8; and back, an
// unpaired surrogate becoming U+FFFD. For the Windows-only modules that
// hand text to the system. Windows only.
std::optional<std::wstring> ToUtf16(std::string_view s);
std::string FromUtf16(std::wstring_view w);

// --- The user on the other end of a loopback connection ----------------------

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
