// What TCP connections need from the system: whether a listener may reuse
// its address, keepalive and the bound on unacknowledged data, and which
// failures mean a peer that stopped answering. sockets_posix.cpp and
// sockets_windows.cpp are its two branches.
#pragma once

#include "common/error.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <system_error>

namespace platform {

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

}  // namespace platform
