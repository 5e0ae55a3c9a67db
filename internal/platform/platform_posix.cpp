#include "platform/platform.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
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

// The directory part of `path` ("." when there is none) and the name.
std::pair<std::string, std::string> splitPath(const std::string& path) {
  const size_t cut = path.rfind('/');
  if (cut == std::string::npos) return {".", path};
  return {cut == 0 ? "/" : path.substr(0, cut), path.substr(cut + 1)};
}

// The prefix of every temporary file PublishFileOwnerOnly makes for `name`.
std::string temporaryPrefix(const std::string& name) { return name + ".tmp-"; }

// A name part unlikely to be in use: the process, a counter, the clock.
std::string uniqueSuffix() {
  static std::atomic<unsigned> counter{0};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%x-%x-%llx", static_cast<unsigned>(::getpid()), counter++,
                static_cast<unsigned long long>(
                    std::chrono::steady_clock::now().time_since_epoch().count()));
  return buf;
}

common::Error writeAll(int fd, const std::string& data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError(errno, "write", path);
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

// Links `from` to the new name `to`, failing with EEXIST when `to` exists.
// A file system without hard links gets a rename that refuses to replace.
int linkNoReplace(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) == 0) return 0;
  int err = errno;
#ifdef RENAME_NOREPLACE
  if (err == EPERM || err == EOPNOTSUPP || err == ENOSYS) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    err = errno;
  }
#endif
  return err;
}

}  // namespace

bool IsWindows() { return false; }

common::Result<std::vector<std::string>> Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}

std::optional<std::string> GetEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::string HomeDirText() { return "~"; }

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

common::Error PublishFileOwnerOnly(const std::string& path, const std::string& data) {
  const auto [dir, name] = splitPath(path);
  std::string tmp;
  int fd = -1;
  // O_EXCL: a name another writer holds is never shared; try another.
  for (int i = 0; i < 16 && fd < 0; ++i) {
    tmp = dir + "/" + temporaryPrefix(name) + uniqueSuffix();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return sysError(errno, "create", tmp);
  }
  if (fd < 0) return sysError(EEXIST, "create", tmp);
  common::Error err = writeAll(fd, data, tmp);
  if (!err && ::fsync(fd) != 0) err = sysError(errno, "flush", tmp);
  if (::close(fd) != 0 && !err) err = sysError(errno, "close", tmp);
  if (!err) {
    if (int e = linkNoReplace(tmp, path)) err = sysError(e, "create", path);
  }
  ::unlink(tmp.c_str());
  if (err) return err;
  // The new name is durable only once the directory is on disk too.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

int RemoveStaleTemporaries(const std::string& path, std::chrono::seconds age) {
  const auto [dir, name] = splitPath(path);
  const std::string prefix = temporaryPrefix(name);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  std::unique_ptr<DIR, int (*)(DIR*)> owner(d, ::closedir);
  const std::time_t cutoff = std::time(nullptr) - static_cast<std::time_t>(age.count());
  int removed = 0;
  while (const dirent* e = ::readdir(d)) {
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_mtime >= cutoff) continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  return removed;
}

bool WriteStream(Stream s, std::string_view text) {
  const int fd = s == Stream::kOut ? STDOUT_FILENO : STDERR_FILENO;
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

ConsoleFacts ReadConsoleFacts() { return {}; }

void WaitForEnter() {}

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
      first = sysError(errno, "setsockopt", o.text);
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
    return sysError(errno, "getsockopt", "TCP_INFO");
  }
  int notSent = 0;
  if (::ioctl(fd, SIOCOUTQNSD, &notSent) != 0) return sysError(errno, "ioctl", "SIOCOUTQNSD");
  const bool want = UnackedLimitWanted(
      {info.tcpi_unacked, static_cast<unsigned>(std::max(notSent, 0)), info.tcpi_probes});
  if (want == on) return {};
  const int ms = want ? static_cast<int>(k.UnackedLimit().count()) : 0;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms) != 0) {
    return sysError(errno, "setsockopt", "TCP_USER_TIMEOUT");
  }
  on = want;
  return {};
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

// --- The log file, and what the windowless agent asks of the system ---------

struct AppendFile::state {
  int fd = -1;
  std::uint64_t size = 0;
};

AppendFile::AppendFile(std::unique_ptr<state> s) : state_(std::move(s)) {}

AppendFile::~AppendFile() { ::close(state_->fd); }

common::Result<std::unique_ptr<AppendFile>> AppendFile::Open(const std::string& path) {
  auto s = std::make_unique<state>();
  s->fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (s->fd < 0) return sysError(errno, "open", path);
  struct stat st {};
  if (::fstat(s->fd, &st) == 0) s->size = static_cast<std::uint64_t>(st.st_size);
  return std::unique_ptr<AppendFile>(new AppendFile(std::move(s)));
}

bool AppendFile::Write(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(state_->fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    state_->size += static_cast<std::uint64_t>(n);
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::uint64_t AppendFile::Size() const { return state_->size; }

common::Error RenameReplacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return sysError(errno, "rename", from);
  return {};
}

common::Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sysError(errno, "remove", path);
  return {};
}

std::string FullPath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  std::vector<char> buf(4096);
  if (!::getcwd(buf.data(), buf.size())) return path;
  return std::string(buf.data()) + "/" + path;
}

common::Result<std::string> ExePath() {
  std::vector<char> buf(4096);
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return sysError(errno, "readlink", "/proc/self/exe");
  return std::string(buf.data(), static_cast<size_t>(n));
}

common::Result<std::string> LocalAppDataDir() {
  return common::Failure("the local application data folder exists only on Windows");
}

std::optional<std::uint32_t> PortListenerProcess(int) { return std::nullopt; }

std::optional<std::uint32_t> ProcessSession(std::optional<std::uint32_t>) { return std::nullopt; }

// --- The user on the other end of a loopback connection ----------------------

namespace {

// This thread's NETLINK_SOCK_DIAG socket, opened on first use and kept: a
// look-up then costs one send and one receive (about 4 us here, against
// 10 us with a socket per look-up, and 0.5 to 1 ms to parse /proc/net/tcp,
// which grows with every connection of the machine).
class diagSocket {
 public:
  ~diagSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() {
    if (fd_ < 0) fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    return fd_;
  }
  std::uint32_t nextSeq() { return ++seq_; }

 private:
  int fd_ = -1;
  std::uint32_t seq_ = 0;
};

// Writes `ep`'s address into `out` (inet_diag's four 32-bit words, network
// order).
void diagAddress(const boost::asio::ip::tcp::endpoint& ep, __be32 out[4]) {
  if (ep.address().is_v4()) {
    const auto b = ep.address().to_v4().to_bytes();
    std::memcpy(out, b.data(), b.size());
  } else {
    const auto b = ep.address().to_v6().to_bytes();
    std::memcpy(out, b.data(), b.size());
  }
}

// Who holds a TCP socket: the uid it was made by, and whether a process
// holds it still (an inode: a closed or TIME_WAIT socket has none, and the
// kernel reports such sockets as root's).
struct socketOwner {
  uid_t uid = 0;
  bool held = false;
};

// The owner of the TCP socket whose own end is `local` and whose peer is
// `remote`: the kernel's exact look-up by the four values. Nullopt when no
// such socket exists or a call failed. Never blocks: the kernel answers a
// request on this socket before the send returns.
std::optional<socketOwner> tcpSocketOwner(const boost::asio::ip::tcp::endpoint& local,
                                          const boost::asio::ip::tcp::endpoint& remote) {
  if (local.address().is_v4() != remote.address().is_v4()) return std::nullopt;
  thread_local diagSocket sock;
  const int fd = sock.get();
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } msg{};
  msg.head.nlmsg_len = sizeof msg;
  msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.head.nlmsg_flags = NLM_F_REQUEST;
  msg.head.nlmsg_seq = sock.nextSeq();
  msg.req.sdiag_family = local.address().is_v4() ? AF_INET : AF_INET6;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(local.port());
  msg.req.id.idiag_dport = htons(remote.port());
  diagAddress(local, msg.req.id.idiag_src);
  diagAddress(remote, msg.req.id.idiag_dst);
  msg.req.id.idiag_cookie[0] = msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof msg)) {
    return std::nullopt;
  }
  // Replies to earlier requests that were not read (a failed receive) are
  // passed over; our own comes after them.
  alignas(nlmsghdr) char buf[4096];
  for (int stale = 0; stale < 8; ++stale) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != msg.head.nlmsg_seq) continue;
      // NLMSG_ERROR: no such socket (ENOENT) or a refused request.
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return std::nullopt;
      }
      const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // The exact socket, not a listener the look-up may fall back on.
      if (d->id.idiag_sport != msg.req.id.idiag_sport ||
          d->id.idiag_dport != msg.req.id.idiag_dport ||
          std::memcmp(d->id.idiag_src, msg.req.id.idiag_src, sizeof d->id.idiag_src) != 0 ||
          std::memcmp(d->id.idiag_dst, msg.req.id.idiag_dst, sizeof d->id.idiag_dst) != 0) {
        return std::nullopt;
      }
      return socketOwner{d->idiag_uid, d->idiag_inode != 0};
    }
  }
  return std::nullopt;
}

PeerUser lookPeerUser(const boost::asio::ip::tcp::endpoint& agentEnd,
                      const boost::asio::ip::tcp::endpoint& peer) {
  // The client's socket: its own end is the peer, its remote the agent.
  const auto owner = tcpSocketOwner(peer, agentEnd);
  if (!owner || !owner->held) return PeerUser::kUnknown;
  // Read once per thread: a system call costs as much as a third of the
  // look-up, and the agent's user never changes.
  thread_local const uid_t agentUid = ::geteuid();
  return owner->uid == agentUid ? PeerUser::kSame : PeerUser::kOther;
}

}  // namespace

PeerUser LoopbackPeerUser(const boost::asio::ip::tcp::endpoint& agentEnd,
                          const boost::asio::ip::tcp::endpoint& peer) {
  const PeerUser first = lookPeerUser(agentEnd, peer);
  return first == PeerUser::kUnknown ? lookPeerUser(agentEnd, peer) : first;
}

}  // namespace platform
