// Windows branch of sockets.hpp: SIO_KEEPALIVE_VALS, TCP_KEEPCNT and
// TCP_MAXRT, and the Winsock and completion-port numbers of a peer gone.
#include "platform/sockets.hpp"
#include "platform/windows_shared.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <chrono>

// Socket options of Windows 10 and later (ws2ipdef.h) that MinGW's headers
// lack; the numbers are Windows' own.
#ifndef TCP_MAXRT
#define TCP_MAXRT 5
#endif
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif

namespace platform {

using windows_shared::WinError;

bool ListenerMayReuseAddress() { return false; }

WindowsKeepAlive WindowsKeepAliveValues(const KeepAlive& k) {
  WindowsKeepAlive w;
  w.idleMs = static_cast<unsigned long>(std::chrono::milliseconds(k.idle).count());
  w.intervalMs = static_cast<unsigned long>(std::chrono::milliseconds(k.interval).count());
  w.probes = static_cast<unsigned long>(k.probes);
  w.maxRtSeconds = static_cast<unsigned long>(
      std::chrono::ceil<std::chrono::seconds>(k.UnackedLimit()).count());
  return w;
}

common::Error SetKeepAlive(boost::asio::ip::tcp::socket& sock, const KeepAlive& k) {
  const SOCKET s = sock.native_handle();
  const WindowsKeepAlive w = WindowsKeepAliveValues(k);
  common::Error first;
  const auto fail = [&](const char* what) {
    if (!first) first = WinError(static_cast<DWORD>(WSAGetLastError()), "setsockopt", what);
  };
  // SIO_KEEPALIVE_VALS rather than the TCP_KEEPIDLE and TCP_KEEPINTVL
  // options: every Windows the agent runs on has it (the options came with
  // Windows 10 1709), and it takes milliseconds. It sends 10 probes.
  tcp_keepalive vals{};
  vals.onoff = 1;
  vals.keepalivetime = w.idleMs;
  vals.keepaliveinterval = w.intervalMs;
  DWORD returned = 0;
  if (WSAIoctl(s, SIO_KEEPALIVE_VALS, &vals, sizeof vals, nullptr, 0, &returned, nullptr,
               nullptr) != 0) {
    fail("SIO_KEEPALIVE_VALS");
  }
  // The count, where the system lets it be set; elsewhere it is 10.
  const DWORD probes = w.probes;
  setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char*>(&probes), sizeof probes);
  // Unacknowledged data: retransmissions end after this many seconds.
  const DWORD maxrt = w.maxRtSeconds;
  if (setsockopt(s, IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<const char*>(&maxrt),
                 sizeof maxrt) != 0) {
    fail("TCP_MAXRT");
  }
  return first;
}

bool UnackedLimitNeedsFitting() { return false; }

common::Error FitUnackedLimit(boost::asio::ip::tcp::socket&, const KeepAlive&, bool&) { return {}; }

bool IsPeerGone(const std::error_code& ec) noexcept {
  if (!common::IsSystemError(ec)) return false;
  if (ec == std::errc::timed_out || ec == std::errc::host_unreachable ||
      ec == std::errc::network_unreachable || ec == std::errc::network_reset ||
      ec == std::errc::connection_aborted) {
    return true;
  }
  // What a completion port reports for the same failures (the system's
  // status codes turned into Win32 errors, which Boost does not map):
  // ERROR_SEM_TIMEOUT is an I/O time-out, retransmissions or keepalive.
  static const std::error_category& boostSystem =
      std::error_code(boost::system::error_code(0, boost::system::system_category())).category();
  if (ec.category() != boostSystem && ec.category() != std::system_category()) return false;
  switch (ec.value()) {
    case ERROR_SEM_TIMEOUT:
    case ERROR_HOST_UNREACHABLE:
    case ERROR_NETWORK_UNREACHABLE:
      return true;
  }
  return false;
}

}  // namespace platform
