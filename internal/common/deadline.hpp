// Time limits for coroutines: race the operation against a timer.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <utility>

namespace common {

namespace asio = boost::asio;

// Runs `op` until it finishes or `limit` passes; nullopt means the deadline
// won and `op` was cancelled. Give it operations that report errors as
// values: `||` waits for the first branch that succeeds.
template <class T>
asio::awaitable<std::optional<T>> WithDeadline(asio::awaitable<T> op,
                                               std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto first = co_await (std::move(op) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(first));
}

}  // namespace common
