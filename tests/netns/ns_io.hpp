// Test helper: what the namespace tests run on a thread inside a network
// namespace of the test's own (NsThread, lab.hpp): an echo device and a page
// whose relay echoes without end. Linux only.
#pragma once

#include "lab.hpp"
#include "support/echo_device.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace netlab {

// An echo device on every connection `acc` accepts.
inline boost::asio::awaitable<void> AcceptEchoes(std::shared_ptr<boost::asio::ip::tcp::acceptor> acc) {
  return testdevice::ServeEach(std::move(acc),
                               [](boost::asio::ip::tcp::socket s) -> boost::asio::awaitable<void> {
                                 co_await testdevice::Echo(s);
                               });
}

// A page's WebSocket to the agent, as the namespace tests drive it.
using AsyncPage = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

// Opens "/connect?<query>" on the agent at `agent` as a page of `origin`,
// for binary messages: the page, or the error of the connect or the upgrade.
inline boost::asio::awaitable<std::pair<std::shared_ptr<AsyncPage>, boost::system::error_code>>
OpenRelayAsync(boost::asio::ip::tcp::endpoint agent, std::string origin, std::string query) {
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  constexpr auto use = asio::as_tuple(asio::use_awaitable);
  auto ws = std::make_shared<AsyncPage>(co_await asio::this_coro::executor);
  auto [ec] = co_await ws->next_layer().async_connect(agent, use);
  if (ec) co_return std::make_pair(nullptr, ec);
  ws->set_option(websocket::stream_base::decorator([origin](websocket::request_type& r) {
    r.set(boost::beast::http::field::origin, origin);
  }));
  std::tie(ec) = co_await ws->async_handshake("127.0.0.1:" + std::to_string(agent.port()),
                                              "/connect?" + query, use);
  if (ec) co_return std::make_pair(nullptr, ec);
  ws->binary(true);
  co_return std::make_pair(ws, ec);
}

// A page of `origin` whose relay through the agent at `agent` to the echo
// device on `devicePort` (127.0.0.1) echoes one message after another until
// the agent goes; counts the round trips in `echoes`.
inline boost::asio::awaitable<void> EchoingRelay(boost::asio::ip::tcp::endpoint agent,
                                                 std::string origin, int devicePort,
                                                 std::shared_ptr<std::atomic<int>> echoes) {
  namespace asio = boost::asio;
  constexpr auto use = asio::as_tuple(asio::use_awaitable);
  auto [ws, ec] = co_await OpenRelayAsync(
      agent, std::move(origin), "host=127.0.0.1&port=" + std::to_string(devicePort));
  if (ec) co_return;
  const std::string msg(1000, 'e');
  for (int i = 0; i < 100000; ++i) {
    auto [wec, wn] = co_await ws->async_write(asio::buffer(msg), use);
    if (wec) co_return;
    boost::beast::flat_buffer got;
    while (got.size() < msg.size()) {
      auto [rec, rn] = co_await ws->async_read(got, use);
      if (rec) co_return;
    }
    ++*echoes;
  }
}

}  // namespace netlab
