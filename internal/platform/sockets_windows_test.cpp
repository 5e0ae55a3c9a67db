// The Windows branch of sockets.hpp, run under Wine by the Windows test
// build: the keepalive values handed to Windows and held by a socket, and
// the numbers of a peer that stopped answering.
#include "platform/sockets.hpp"

#include "support/system.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <windows.h>

#include <boost/system/error_code.hpp>

#include <string>

namespace {

// What SetKeepAlive hands to Windows: the same 1 s, 1 s and 10 probes as
// elsewhere, and unacknowledged data bounded by 11 s. Checked here because
// Wine can show neither the probe count nor TCP_MAXRT (below).
TEST(SetKeepAliveTest, ValuesHandedToWindows) {
  using platform::WindowsKeepAlive;
  const struct {
    platform::KeepAlive k;
    WindowsKeepAlive want;
  } kCases[] = {
      {{}, {1000, 1000, 10, 11}},
      {{std::chrono::seconds(4), std::chrono::seconds(2), 3}, {4000, 2000, 3, 10}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(platform::WindowsKeepAliveValues(c.k), c.want);
  }
}

// Windows reports a peer that stopped answering by Winsock numbers, and
// through a completion port by the Win32 numbers of the system's status.
TEST(IsPeerGoneTest, WindowsNumbers) {
  auto sys = [](int v) {
    return std::error_code(boost::system::error_code(v, boost::system::system_category()));
  };
  const struct {
    std::error_code ec;
    bool want;
  } kCases[] = {
      {sys(WSAETIMEDOUT), true},
      {sys(WSAENETRESET), true},  // keepalive found the connection dead
      {sys(WSAECONNABORTED), true},
      {sys(WSAEHOSTUNREACH), true},
      {sys(ERROR_SEM_TIMEOUT), true},  // STATUS_IO_TIMEOUT from a completion port
      {sys(ERROR_HOST_UNREACHABLE), true},
      {sys(WSAECONNRESET), false},
      {sys(ERROR_NETNAME_DELETED), false},  // a reset, through a completion port
      {sys(ERROR_OPERATION_ABORTED), false},
      {std::error_code(ERROR_SEM_TIMEOUT, std::generic_category()), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.ec.value());
    EXPECT_EQ(platform::IsPeerGone(c.ec), c.want);
  }
}

DWORD option(SOCKET s, int level, int name, bool& readable) {
  DWORD v = 0;
  int n = sizeof v;
  readable = getsockopt(s, level, name, reinterpret_cast<char*>(&v), &n) == 0;
  return v;
}

// The options as the socket holds them. Windows reads every one back. Wine 8
// keeps SIO_KEEPALIVE_VALS (its idle time and interval go to the host's
// socket) but reads none of the TCP options back, and refuses TCP_MAXRT.
TEST(SetKeepAliveTest, SocketHoldsTheValues) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acc(io, {boost::asio::ip::address_v4::loopback(), 0});
  boost::asio::ip::tcp::socket s(io);
  s.connect(acc.local_endpoint());
  const common::Error err = platform::SetKeepAlive(s);
  if (testsupport::UnderWine()) {
    EXPECT_NE(err.Text().find("setsockopt TCP_MAXRT"), std::string::npos) << err.Text();
  } else {
    EXPECT_FALSE(err) << err.Text();
  }

  const struct {
    const char* name;
    int level, option;
    DWORD want;
  } kOptions[] = {
      {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 1},
      {"TCP_KEEPIDLE", IPPROTO_TCP, 3, 1},    // seconds
      {"TCP_KEEPINTVL", IPPROTO_TCP, 17, 1},  // seconds
      {"TCP_KEEPCNT", IPPROTO_TCP, 16, 10},
      {"TCP_MAXRT", IPPROTO_TCP, 5, 11},      // seconds
  };
  for (const auto& o : kOptions) {
    SCOPED_TRACE(o.name);
    bool readable = false;
    const DWORD got = option(s.native_handle(), o.level, o.option, readable);
    EXPECT_TRUE(readable || (testsupport::UnderWine() && o.level == IPPROTO_TCP));
    if (readable) {
      EXPECT_EQ(got, o.want);
    }
  }
}

}  // namespace
