// Test helper: an io_context on a thread inside a network namespace of the
// test's own, and what the namespace tests run there: an echo device and a
// page whose relay echoes without end. Linux only.
#pragma once

#include "lab.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace netlab {

// A thread inside the namespace `ns` that runs an io_context: the devices
// and the page live there, on the agent's loopback.
class NsThread {
 public:
  explicit NsThread(const std::string& ns) {
    std::promise<bool> entered;
    auto ok = entered.get_future();
    thread_ = std::thread([this, ns, entered = std::move(entered)]() mutable {
      const bool in = EnterNamespace(ns);
      entered.set_value(in);
      if (in) io_.run();
    });
    inside_ = ok.get();
  }
  ~NsThread() {
    work_.reset();
    io_.stop();
    thread_.join();
    owned.clear();
  }
  NsThread(const NsThread&) = delete;
  NsThread& operator=(const NsThread&) = delete;

  bool inside() const { return inside_; }
  boost::asio::io_context& io() { return io_; }

  // Runs f() on the thread and returns its result.
  template <class F>
  auto call(F f) -> decltype(f()) {
    return boost::asio::post(io_, boost::asio::use_future(std::move(f))).get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};

 public:
  // Objects of the thread's own, destroyed after it has stopped and before
  // its io_context.
  std::vector<std::shared_ptr<void>> owned;

 private:
  std::thread thread_;
  bool inside_ = false;
};

// An echo device on one connection, and on every connection `acc` accepts.
inline boost::asio::awaitable<void> echoDevice(boost::asio::ip::tcp::socket s) {
  namespace asio = boost::asio;
  constexpr auto use = asio::as_tuple(asio::use_awaitable);
  std::vector<char> buf(16 * 1024);
  for (;;) {
    auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), use);
    if (rec) co_return;
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), use);
    if (wec) co_return;
  }
}
inline boost::asio::awaitable<void> AcceptEchoes(std::shared_ptr<boost::asio::ip::tcp::acceptor> acc) {
  namespace asio = boost::asio;
  for (;;) {
    auto [ec, s] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(acc->get_executor(), echoDevice(std::move(s)), asio::detached);
  }
}

// A page of `origin` whose relay through the agent at `agent` to the echo
// device on `devicePort` (127.0.0.1) echoes one message after another until
// the agent goes; counts the round trips in `echoes`.
inline boost::asio::awaitable<void> EchoingRelay(boost::asio::ip::tcp::endpoint agent,
                                                 std::string origin, int devicePort,
                                                 std::shared_ptr<std::atomic<int>> echoes) {
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  constexpr auto use = asio::as_tuple(asio::use_awaitable);
  websocket::stream<asio::ip::tcp::socket> ws(co_await asio::this_coro::executor);
  auto [cec] = co_await ws.next_layer().async_connect(agent, use);
  if (cec) co_return;
  ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& r) {
    r.set(boost::beast::http::field::origin, origin);
  }));
  auto [hec] = co_await ws.async_handshake(
      "127.0.0.1:" + std::to_string(agent.port()),
      "/connect?host=127.0.0.1&port=" + std::to_string(devicePort), use);
  if (hec) co_return;
  ws.binary(true);
  const std::string msg(1000, 'e');
  for (int i = 0; i < 100000; ++i) {
    auto [wec, wn] = co_await ws.async_write(asio::buffer(msg), use);
    if (wec) co_return;
    boost::beast::flat_buffer got;
    while (got.size() < msg.size()) {
      auto [rec, rn] = co_await ws.async_read(got, use);
      if (rec) co_return;
    }
    ++*echoes;
  }
}

}  // namespace netlab
