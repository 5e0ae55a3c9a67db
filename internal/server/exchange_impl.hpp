// Template members of server::Exchange; included by server.hpp.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace server {

template <class T>
asio::awaitable<std::optional<T>> Exchange::UntilClientGone(asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (std::move(op) || waitClientGone());
  if (first.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(first));
}

}  // namespace server
