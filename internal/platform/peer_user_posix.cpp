// POSIX branch of peer_user.hpp: the client socket's uid through
// NETLINK_SOCK_DIAG, or /proc/net/tcp and tcp6 when that cannot tell,
// against the effective uid.
#include "platform/peer_user.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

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

// What one way of looking a socket up gave: its owner, no such socket
// (`failed` empty), or the call that failed with its error.
struct ownerAnswer {
  std::optional<socketOwner> owner;
  std::string failed;
};

std::string callFailed(const char* call, int err) {
  return std::string(call) + ": " + std::strerror(err);
}

// The owner of the TCP socket whose own end is `local` and whose peer is
// `remote`: the kernel's exact look-up by the four values. No such socket
// is ENOENT, which is also what a kernel without TCP's diag module answers.
// Never blocks: the kernel answers a request on this socket before the
// send returns.
ownerAnswer diagOwner(const boost::asio::ip::tcp::endpoint& local,
                      const boost::asio::ip::tcp::endpoint& remote) {
  if (local.address().is_v4() != remote.address().is_v4()) return {};
  thread_local diagSocket sock;
  const int fd = sock.get();
  if (fd < 0) return {std::nullopt, callFailed("sock_diag: socket", errno)};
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
    return {std::nullopt, callFailed("sock_diag: send", errno)};
  }
  // Replies to earlier requests that were not read (a failed receive) are
  // passed over; our own comes after them.
  alignas(nlmsghdr) char buf[4096];
  for (int stale = 0; stale < 8; ++stale) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {std::nullopt, callFailed("sock_diag: receive", errno)};
    if (n == 0) return {std::nullopt, "sock_diag: receive: no reply"};
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != msg.head.nlmsg_seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
        const int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        if (err == ENOENT) return {};
        return {std::nullopt, callFailed("sock_diag", err)};
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return {std::nullopt, "sock_diag: a reply of another kind"};
      }
      const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // The exact socket, not a listener the look-up may fall back on (nor
      // a dual-stack socket, which reports its IPv6 form: /proc has it).
      if (d->id.idiag_sport != msg.req.id.idiag_sport ||
          d->id.idiag_dport != msg.req.id.idiag_dport ||
          std::memcmp(d->id.idiag_src, msg.req.id.idiag_src, sizeof d->id.idiag_src) != 0 ||
          std::memcmp(d->id.idiag_dst, msg.req.id.idiag_dst, sizeof d->id.idiag_dst) != 0) {
        return {};
      }
      return {socketOwner{d->idiag_uid, d->idiag_inode != 0}, {}};
    }
  }
  return {std::nullopt, "sock_diag: receive: no reply to this request"};
}

// An endpoint as /proc/net/tcp and tcp6 write it: each 32-bit word of the
// address in the machine's order, then the port, in upper-case hex.
// `mapped` writes an IPv4 address in its IPv6 form (::ffff:a.b.c.d), as
// tcp6 lists a dual-stack socket.
std::string procEndpoint(const boost::asio::ip::tcp::endpoint& ep, bool mapped) {
  std::array<unsigned char, 16> bytes{};
  std::size_t size = 16;
  if (!ep.address().is_v4()) {
    bytes = ep.address().to_v6().to_bytes();
  } else if (mapped) {
    bytes = boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, ep.address().to_v4())
                .to_bytes();
  } else {
    const auto b = ep.address().to_v4().to_bytes();
    std::memcpy(bytes.data(), b.data(), b.size());
    size = 4;
  }
  char out[48];
  int at = 0;
  for (std::size_t i = 0; i < size; i += 4) {
    std::uint32_t word;
    std::memcpy(&word, bytes.data() + i, 4);
    at += std::snprintf(out + at, sizeof out - at, "%08X", word);
  }
  std::snprintf(out + at, sizeof out - at, ":%04X", ep.port());
  return out;
}

// The owner of that socket in the table `path` (/proc/net/tcp or tcp6),
// where the kernel lists every TCP socket of the network namespace with
// its uid and inode. Costs a walk over every socket of the machine.
ownerAnswer procOwner(const char* path, const std::string& local, const std::string& remote) {
  std::FILE* f = std::fopen(path, "re");
  if (!f) return {std::nullopt, callFailed((std::string("open ") + path).c_str(), errno)};
  char line[512];
  bool header = false;
  ownerAnswer found;
  while (std::fgets(line, sizeof line, f)) {
    if (!header) {
      header = std::strstr(line, "local_address") != nullptr;
      if (header) continue;
      break;
    }
    // sl local remote st tx:rx tr:when retrnsmt uid timeout inode
    char l[64], r[64];
    unsigned long uid = 0, inode = 0;
    if (std::sscanf(line, " %*s %63s %63s %*s %*s %*s %*s %lu %*s %lu", l, r, &uid, &inode) != 4) {
      continue;
    }
    if (local == l && remote == r) {
      found.owner = socketOwner{static_cast<uid_t>(uid), inode != 0};
      // A socket held by a process wins over an earlier one's TIME_WAIT row.
      if (inode != 0) break;
    }
  }
  const bool readFailed = std::ferror(f) != 0;
  std::fclose(f);
  if (!header) return {std::nullopt, std::string(path) + ": no socket table in it"};
  if (readFailed) return {std::nullopt, std::string("read ") + path + ": failed"};
  return found;
}

// /proc/net/tcp for IPv4 (then tcp6, which lists dual-stack sockets in
// their IPv6 form), /proc/net/tcp6 for IPv6.
ownerAnswer procOwner(const boost::asio::ip::tcp::endpoint& local,
                      const boost::asio::ip::tcp::endpoint& remote) {
  if (local.address().is_v4() != remote.address().is_v4()) return {};
  std::string failed;
  if (local.address().is_v4()) {
    ownerAnswer v4 = procOwner("/proc/net/tcp", procEndpoint(local, false),
                               procEndpoint(remote, false));
    if (v4.owner) return v4;
    failed = v4.failed;
  }
  ownerAnswer v6 = procOwner("/proc/net/tcp6", procEndpoint(local, true),
                             procEndpoint(remote, true));
  if (v6.owner || failed.empty()) return v6;
  // No socket in tcp6, but tcp could not be read: it may be there.
  return {std::nullopt, v6.failed.empty() ? failed : failed + "; " + v6.failed};
}

PeerFinding lookPeerUser(const boost::asio::ip::tcp::endpoint& agentEnd,
                         const boost::asio::ip::tcp::endpoint& peer) {
  // The client's socket: its own end is the peer, its remote the agent.
  // The kernel's look-up first; /proc when it finds nothing or cannot run.
  ownerAnswer owner = diagOwner(peer, agentEnd);
  if (!owner.owner) {
    ownerAnswer listed = procOwner(peer, agentEnd);
    if (!listed.owner && !listed.failed.empty()) {
      // Neither way could tell: sock_diag failed, or said no such socket
      // (also what it says without TCP's diag module), and /proc failed.
      const std::string diag = owner.failed.empty() ? "sock_diag: no such socket" : owner.failed;
      return {PeerUser::kUnknown, diag + "; " + listed.failed};
    }
    owner = std::move(listed);
  }
  if (!owner.owner || !owner.owner->held) return PeerUser::kUnknown;
  // Read once per thread: a system call costs as much as a third of the
  // look-up, and the agent's user never changes.
  thread_local const uid_t agentUid = ::geteuid();
  return owner.owner->uid == agentUid ? PeerUser::kSame : PeerUser::kOther;
}

}  // namespace

PeerFinding LoopbackPeerUser(const boost::asio::ip::tcp::endpoint& agentEnd,
                             const boost::asio::ip::tcp::endpoint& peer) {
  PeerFinding first = lookPeerUser(agentEnd, peer);
  return first.user == PeerUser::kUnknown ? lookPeerUser(agentEnd, peer) : first;
}

bool RunsElevated() { return ::geteuid() == 0; }

}  // namespace platform
