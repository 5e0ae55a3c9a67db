// The Windows branch of peer_user.hpp, run under Wine by the Windows test
// build: the TCP table and the check on a real loopback connection.
#include "platform/peer_user.hpp"

#include "support/system.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace {

// The TCP table and the check on a real loopback connection of this
// process. Real Windows lists both ends under this process, so the check
// finds its own user. Wine 8 lists both ends but names no process for the
// accepted one: the check says it cannot tell, and from then on answers so
// without reading the table again, even for endpoints of no connection.
TEST(LoopbackPeerUserTest, OwnConnection) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  asio::io_context io;
  tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
  tcp::socket client(io);
  client.connect(acc.local_endpoint());
  tcp::socket accepted = acc.accept();
  const tcp::endpoint agentEnd = accepted.local_endpoint(), peer = accepted.remote_endpoint();

  auto rows = platform::TcpOwnerRows(platform::TcpRows::kAll);
  ASSERT_TRUE(rows) << rows.error().Text();
  int listener = 0, agentRows = 0, peerRows = 0;
  for (const platform::TcpOwnerRow& r : *rows) {
    if (r.listening && r.local == acc.local_endpoint()) ++listener;
    if (r.local == agentEnd && r.remote == peer) {
      ++agentRows;
      EXPECT_EQ(r.pid, testsupport::UnderWine() ? 0 : GetCurrentProcessId());
    }
    if (r.local == peer && r.remote == agentEnd) ++peerRows;
  }
  EXPECT_EQ(listener, 1);
  EXPECT_EQ(agentRows, 1);
  EXPECT_EQ(peerRows, 1);

  const tcp::endpoint nowhere{asio::ip::address_v4::loopback(), 1};
  if (testsupport::UnderWine()) {
    EXPECT_EQ(platform::LoopbackPeerUser(agentEnd, peer).user, platform::PeerUser::kUnreported);
    EXPECT_EQ(platform::LoopbackPeerUser(agentEnd, nowhere).user, platform::PeerUser::kUnreported);
  } else {
    EXPECT_EQ(platform::LoopbackPeerUser(agentEnd, peer).user, platform::PeerUser::kSame);
    EXPECT_EQ(platform::LoopbackPeerUser(agentEnd, nowhere).user, platform::PeerUser::kUnknown);
  }
}

}  // namespace

// The agent's own token. Wine 8 gives every program a full administrator's
// token (TokenIsElevated 1), so there the agent counts as elevated; on
// Windows a program started normally by a user with UAC on does not.
TEST(RunsElevatedTest, TheAgentsToken) {
  if (!testsupport::UnderWine()) GTEST_SKIP() << "depends on how this test was started";
  EXPECT_TRUE(platform::RunsElevated());
}
