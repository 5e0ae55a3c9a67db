// The POSIX branch of peer_user.hpp: the user of a loopback connection's
// client.
#include "platform/peer_user.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr uid_t kNobody = 65534;

// Runs f() on a thread of its own whose effective (and so file-system) uid
// is `uid`: the kernel keeps credentials per thread, and the raw system
// call changes only the caller's (glibc's setresuid would change every
// thread's). Needs root.
template <class F>
void asUser(uid_t uid, F f) {
  std::thread t([&] {
    if (::syscall(SYS_setresuid, -1, uid, -1) != 0) return;
    f();
    ::syscall(SYS_setresuid, -1, 0, -1);
  });
  t.join();
}

// The client end's uid decides: the agent's own user is served, any other
// is not, root included, and a client that no process holds any more (it
// closed) or a connection that does not exist is not known.
TEST(LoopbackPeerUserTest, TheClientSocketsUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make sockets as another user";
  asio::io_context io;
  tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
  // A client of another user, of the agent's user, and one that closes.
  const auto connectAs = [&](uid_t uid) {
    tcp::socket s(io);
    asUser(uid, [&] { s.open(tcp::v4()); });
    s.connect(acc.local_endpoint());
    tcp::socket accepted = acc.accept();
    return std::make_pair(std::move(s), std::move(accepted));
  };
  auto [mine, mineAccepted] = connectAs(0);
  auto [other, otherAccepted] = connectAs(kNobody);
  auto [closing, closingAccepted] = connectAs(0);
  closing.close();

  const struct {
    const char* name;
    tcp::socket& accepted;
    platform::PeerUser agentRoot, agentNobody;
  } kCases[] = {
      {"root's client", mineAccepted, platform::PeerUser::kSame, platform::PeerUser::kOther},
      {"nobody's client", otherAccepted, platform::PeerUser::kOther, platform::PeerUser::kSame},
      {"a closed client", closingAccepted, platform::PeerUser::kUnknown, platform::PeerUser::kUnknown},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const tcp::endpoint agentEnd = c.accepted.local_endpoint(), peer = c.accepted.remote_endpoint();
    EXPECT_EQ(platform::LoopbackPeerUser(agentEnd, peer).user, c.agentRoot);
    platform::PeerUser asNobody = platform::PeerUser::kUnreported;
    asUser(kNobody, [&] { asNobody = platform::LoopbackPeerUser(agentEnd, peer).user; });
    EXPECT_EQ(asNobody, c.agentNobody);
  }
  // Endpoints of no connection.
  EXPECT_EQ(platform::LoopbackPeerUser(mineAccepted.local_endpoint(),
                                       {asio::ip::address_v4::loopback(), 1}).user,
            platform::PeerUser::kUnknown);
}

}  // namespace
