// POSIX branch of sockets.hpp: Linux's keepalive options, TCP_USER_TIMEOUT
// fitted from TCP_INFO and SIOCOUTQNSD, and the errno values of a peer gone.
#include "platform/sockets.hpp"
#include "platform/posix_shared.hpp"

#include <algorithm>
#include <cerrno>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace platform {

using posix_shared::SysError;

bool ListenerMayReuseAddress() { return true; }

common::Error SetKeepAlive(boost::asio::ip::tcp::socket& sock, const KeepAlive& k) {
  const int fd = sock.native_handle();
  const struct {
    int level, name, value;
    const char* text;
  } kOptions[] = {
      {SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"},
      {IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(k.idle.count()), "TCP_KEEPIDLE"},
      {IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(k.interval.count()), "TCP_KEEPINTVL"},
      {IPPROTO_TCP, TCP_KEEPCNT, k.probes, "TCP_KEEPCNT"},
      // Keepalive sends no probe while data waits for its acknowledgement;
      // this bounds that wait. With keepalive on, it also decides when the
      // probes have failed: once nothing has come back for this long. It
      // also bounds a closed receive window: see FitUnackedLimit.
      {IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(k.UnackedLimit().count()),
       "TCP_USER_TIMEOUT"},
  };
  common::Error first;
  for (const auto& o : kOptions) {
    if (::setsockopt(fd, o.level, o.name, &o.value, sizeof o.value) != 0 && !first) {
      first = SysError(errno, "setsockopt", o.text);
    }
  }
  return first;
}

bool UnackedLimitNeedsFitting() { return true; }

common::Error FitUnackedLimit(boost::asio::ip::tcp::socket& sock, const KeepAlive& k, bool& on) {
  const int fd = sock.native_handle();
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) {
    return SysError(errno, "getsockopt", "TCP_INFO");
  }
  int notSent = 0;
  if (::ioctl(fd, SIOCOUTQNSD, &notSent) != 0) return SysError(errno, "ioctl", "SIOCOUTQNSD");
  const bool want = UnackedLimitWanted(
      {info.tcpi_unacked, static_cast<unsigned>(std::max(notSent, 0)), info.tcpi_probes});
  if (want == on) return {};
  const int ms = want ? static_cast<int>(k.UnackedLimit().count()) : 0;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms) != 0) {
    return SysError(errno, "setsockopt", "TCP_USER_TIMEOUT");
  }
  on = want;
  return {};
}

bool IsPeerGone(const std::error_code& ec) noexcept {
  return common::IsSystemError(ec) &&
         (ec == std::errc::timed_out || ec == std::errc::host_unreachable ||
          ec == std::errc::network_unreachable);
}

}  // namespace platform
