// POSIX branch of peer_user.hpp: the client socket's uid through
// NETLINK_SOCK_DIAG, against the effective uid.
#include "platform/peer_user.hpp"

#include <cerrno>
#include <cstring>
#include <optional>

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
