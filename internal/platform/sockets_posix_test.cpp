// The POSIX branch of sockets.hpp: the keepalive options as the kernel
// holds them after SetKeepAlive, the bound on unacknowledged data fitted to
// a peer that stops reading, and which failures mean a peer that stopped
// answering.
#include "platform/sockets.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

int option(tcp::socket& s, int level, int name) {
  int v = -1;
  socklen_t n = sizeof v;
  if (::getsockopt(s.native_handle(), level, name, &v, &n) != 0) return -2;
  return v;
}

TEST(SetKeepAliveTest, KernelHoldsTheValues) {
  asio::io_context io;
  tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
  tcp::socket s(io);
  s.connect(acc.local_endpoint());
  ASSERT_EQ(option(s, SOL_SOCKET, SO_KEEPALIVE), 0);  // off until asked

  const struct {
    const char* name;
    platform::KeepAlive k;
    int idle, interval, probes, userTimeoutMs;
  } kCases[] = {
      // A device connection: the first probe after 1 s, one a second, and
      // 10 unanswered (or 11 s of unacknowledged data) end it.
      {"device default", {}, 1, 1, 10, 11000},
      {"other values", {std::chrono::seconds(4), std::chrono::seconds(2), 3}, 4, 2, 3, 10000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(platform::SetKeepAlive(s, c.k)) << platform::SetKeepAlive(s, c.k).Text();
    EXPECT_EQ(option(s, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(s, IPPROTO_TCP, TCP_KEEPIDLE), c.idle);
    EXPECT_EQ(option(s, IPPROTO_TCP, TCP_KEEPINTVL), c.interval);
    EXPECT_EQ(option(s, IPPROTO_TCP, TCP_KEEPCNT), c.probes);
    EXPECT_EQ(option(s, IPPROTO_TCP, TCP_USER_TIMEOUT), c.userTimeoutMs);
  }
}

TEST(SetKeepAliveTest, ClosedSocketGivesTheError) {
  asio::io_context io;
  tcp::socket s(io);
  const common::Error err = platform::SetKeepAlive(s);
  EXPECT_TRUE(err);
  EXPECT_NE(err.Text().find("SO_KEEPALIVE"), std::string::npos) << err.Text();
}

TEST(UnackedLimitTest, OffOnlyWhileTheWindowIsClosedAndThePeerAnswers) {
  const struct {
    const char* name;
    platform::SendState s;
    bool want;
  } kCases[] = {
      {"idle", {0, 0, 0}, true},
      {"data in flight", {3, 0, 0}, true},
      {"in flight and more waiting behind it", {3, 5000, 0}, true},
      {"window closed, probes answered", {0, 5000, 0}, false},
      {"window closed, one probe out", {0, 5000, 1}, false},
      {"window closed, two probes unanswered", {0, 5000, 2}, true},
      {"idle, keepalive probes unanswered", {0, 0, 4}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::UnackedLimitWanted(c.s), c.want);
  }
}

// A real connection whose other end stops reading: once the window has
// closed the bound goes off, and once the reader drains it, on again.
TEST(UnackedLimitTest, FollowsAReaderThatStallsAndResumes) {
  asio::io_context io;
  tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
  tcp::socket s(io), peer(io);
  s.connect(acc.local_endpoint());
  acc.accept(peer);
  ASSERT_FALSE(platform::SetKeepAlive(s));
  bool on = true;
  ASSERT_FALSE(platform::FitUnackedLimit(s, {}, on));
  EXPECT_TRUE(on) << "idle";

  // Fill the peer's window and our own send buffer.
  s.non_blocking(true);
  const std::vector<char> chunk(64 * 1024, 'x');
  std::size_t sent = 0;
  for (int i = 0; i < 10000; ++i) {
    boost::system::error_code ec;
    const std::size_t n = s.write_some(asio::buffer(chunk), ec);
    if (ec) break;
    sent += n;
  }
  ASSERT_GT(sent, 0u);
  for (int i = 0; i < 100 && on; ++i) {  // the last acknowledgements arrive
    ASSERT_FALSE(platform::FitUnackedLimit(s, {}, on));
    if (on) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(on) << "window closed";
  EXPECT_EQ(option(s, IPPROTO_TCP, TCP_USER_TIMEOUT), 0);

  std::vector<char> sink(1 << 20);
  std::size_t got = 0;
  while (got < sent) got += peer.read_some(asio::buffer(sink));
  for (int i = 0; i < 100 && !on; ++i) {
    ASSERT_FALSE(platform::FitUnackedLimit(s, {}, on));
    if (!on) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(on) << "drained";
  EXPECT_EQ(option(s, IPPROTO_TCP, TCP_USER_TIMEOUT), 11000);
}

TEST(IsPeerGoneTest, OnlyAPeerThatStoppedAnswering) {
  const struct {
    std::error_code ec;
    bool want;
  } kCases[] = {
      {std::make_error_code(std::errc::timed_out), true},
      {std::error_code(boost::system::error_code(asio::error::timed_out)), true},
      {std::error_code(boost::system::error_code(asio::error::host_unreachable)), true},
      {std::make_error_code(std::errc::network_unreachable), true},
      {std::error_code(boost::system::error_code(asio::error::connection_reset)), false},
      {std::error_code(boost::system::error_code(asio::error::eof)), false},
      {std::error_code(boost::system::error_code(asio::error::operation_aborted)), false},
      {std::make_error_code(std::errc::broken_pipe), false},
      {std::make_error_code(std::io_errc::stream), false},
      {std::error_code(), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.ec.message());
    EXPECT_EQ(platform::IsPeerGone(c.ec), c.want);
  }
}

}  // namespace
