// The POSIX branch of the platform layer: the keepalive options as the
// kernel holds them after SetKeepAlive, and which failures mean a peer that
// stopped answering.
#include "platform/platform.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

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
