#include "platform/platform.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

common::Error sysError(int err, const std::string& op, const std::string& path) {
  std::error_code ec(err, std::generic_category());
  return common::Error{ec, op + " " + path + ": " + ec.message()};
}

void appendSockaddr(const sockaddr* sa, std::vector<std::uint8_t>& out) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
    out.assign(b, b + 4);
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
    out.assign(b, b + 16);
  }
}

}  // namespace

common::Result<std::string> HomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  struct passwd pw {};
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir &&
      *res->pw_dir) {
    return std::string(res->pw_dir);
  }
  return common::Failure("$HOME is not defined");
}

std::string HostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return std::string(buf);
}

char PathSeparator() { return '/'; }

std::vector<InterfaceAddr> InterfaceAddrs() {
  std::vector<InterfaceAddr> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, freeifaddrs);
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    InterfaceAddr ia;
    ia.ifName = a->ifa_name ? a->ifa_name : "";
    ia.ifIndex = a->ifa_name ? if_nametoindex(a->ifa_name) : 0;
    if (a->ifa_addr && (a->ifa_addr->sa_family == AF_INET || a->ifa_addr->sa_family == AF_INET6)) {
      appendSockaddr(a->ifa_addr, ia.ip);
      if (a->ifa_netmask) appendSockaddr(a->ifa_netmask, ia.mask);
      if (ia.mask.size() != ia.ip.size()) ia.mask.assign(ia.ip.size(), 0xff);
      ia.isIP = true;
    }
    out.push_back(std::move(ia));
  }
  return out;
}

common::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError(errno, "open", path);
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return sysError(err, "read", path);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

common::Error MakeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  std::string cur;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    cur = dir.substr(0, next);
    pos = next + 1;
    if (cur.empty()) continue;  // leading slash
    if (::mkdir(cur.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) return sysError(errno, "mkdir", cur);
    struct stat st {};
    if (::stat(cur.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return sysError(ENOTDIR, "mkdir", cur);
  }
  return {};
}

common::Error WriteFileOwnerOnly(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return sysError(errno, "open", path);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return sysError(err, "write", path);
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return sysError(errno, "close", path);
  return {};
}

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
      // probes have failed: once nothing has come back for this long.
      {IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(k.UnackedLimit().count()),
       "TCP_USER_TIMEOUT"},
  };
  common::Error first;
  for (const auto& o : kOptions) {
    if (::setsockopt(fd, o.level, o.name, &o.value, sizeof o.value) != 0 && !first) {
      first = sysError(errno, "setsockopt", o.text);
    }
  }
  return first;
}

bool IsPeerGone(const std::error_code& ec) noexcept {
  return common::IsSystemError(ec) &&
         (ec == std::errc::timed_out || ec == std::errc::host_unreachable ||
          ec == std::errc::network_unreachable);
}

struct StopRequests::state {
  explicit state(boost::asio::io_context& io) : signals(io, SIGINT, SIGTERM) {}
  boost::asio::signal_set signals;
};

StopRequests::StopRequests(boost::asio::io_context& io, std::function<void()> onStop)
    : state_(std::make_unique<state>(io)) {
  // One slot: the first signal stops the agent; later ones find it gone.
  // The handler owns what it calls, so it may outlive the watcher.
  state_->signals.async_wait(
      [onStop = std::move(onStop)](const boost::system::error_code& ec, int) {
        if (!ec) onStop();
      });
}

StopRequests::~StopRequests() {
  boost::system::error_code ignored;
  state_->signals.cancel(ignored);
}

}  // namespace platform
