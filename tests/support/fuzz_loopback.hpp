// Real loopback connections for the fuzz targets whose parser reads from a
// socket. The target's code gets one end; the other end (the peer) writes
// the fuzz input, ends its sending side, and collects whatever the code
// writes back.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <utility>
#include <vector>

namespace fuzz {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One io_context and one listener on 127.0.0.1 for the whole fuzzing run.
class Loopback {
 public:
  Loopback() : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {}

  asio::io_context& io() { return io_; }

  // A fresh connection: first the accepted end (for the code under test),
  // then the peer's end. Made with asynchronous operations: libFuzzer's
  // alarm signal interrupts a blocking connect, and an interrupted connect
  // would leave a stray connection in the listener's queue.
  std::pair<tcp::socket, tcp::socket> Connect() {
    for (int attempt = 0; attempt < 10; ++attempt) {
      tcp::socket peer(io_), ours(io_);
      boost::system::error_code cec, aec, ec1, ec2;
      peer.async_connect(acceptor_.local_endpoint(), [&](boost::system::error_code e) { cec = e; });
      acceptor_.async_accept(ours, [&](boost::system::error_code e) { aec = e; });
      Run();
      if (!cec && !aec && ours.remote_endpoint(ec1) == peer.local_endpoint(ec2) && !ec1 && !ec2) {
        return {std::move(ours), std::move(peer)};
      }
    }
    __builtin_trap();  // the loopback interface keeps failing: nothing to fuzz
  }

  // Runs the spawned tasks until every one has ended.
  void Run() {
    io_.restart();
    io_.run();
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
};

// Writes `bytes` from the peer's end, then ends its sending side, so the
// reader sees the end of stream right after the input. The socket outlives
// the task: the target runs every task to its end before returning.
inline asio::awaitable<void> Feed(tcp::socket& peer, std::vector<std::uint8_t> bytes) {
  co_await asio::async_write(peer, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  peer.shutdown(tcp::socket::shutdown_send, ignored);
}

// Reads at the peer's end until the end of stream or an error, appending to
// `out`, then closes the peer's end with a reset, which leaves no TIME_WAIT
// behind: long runs would otherwise use up the local ports.
inline asio::awaitable<void> Drain(tcp::socket& peer, std::vector<std::uint8_t>& out) {
  std::uint8_t buf[4096];
  for (;;) {
    auto [ec, n] = co_await peer.async_read_some(asio::buffer(buf),
                                                 asio::as_tuple(asio::use_awaitable));
    out.insert(out.end(), buf, buf + n);
    if (ec) break;
  }
  boost::system::error_code ignored;
  peer.set_option(asio::socket_base::linger(true, 0), ignored);
  peer.close(ignored);
}

}  // namespace fuzz
