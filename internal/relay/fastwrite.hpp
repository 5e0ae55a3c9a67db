// Writing a whole buffer sequence to a TCP socket without a detour through
// the scheduler when the socket has room, which is the usual case.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

namespace relay {

// A completion condition like transfer_at_least(n), without its cap of
// 64 KiB on each call: every call may fill all the room left, so a 64 KiB
// message with its frame header (65,550 bytes) arrives in one read.
struct AtLeast {
  std::size_t n;
  std::size_t operator()(const boost::system::error_code& ec, std::size_t done) const {
    return ec || done >= n ? 0 : static_cast<std::size_t>(-1);
  }
};

// Writes all of `bufs` (one gathered write when the socket takes it whole),
// then waits asynchronously for whatever is left. The socket is switched to
// non-blocking mode; its asynchronous operations are unaffected.
template <class Buffers>
boost::asio::awaitable<boost::system::error_code> WriteAllNow(boost::asio::ip::tcp::socket& s,
                                                              Buffers bufs) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  const std::size_t total = asio::buffer_size(bufs);
  if (!s.non_blocking()) s.non_blocking(true, ec);  // a system call each time it is set
  std::size_t n = ec ? 0 : s.write_some(bufs, ec);
  if (!ec && n == total) co_return ec;
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
  if (ec) n = 0;
  boost::beast::buffers_suffix<Buffers> rest(bufs);
  rest.consume(n);
  auto [wec, wn] = co_await asio::async_write(s, rest, AtLeast{total - n},
                                              asio::as_tuple(asio::use_awaitable));
  co_return wec;
}

}  // namespace relay
