// The loopback test fixture: an io_context, coroutines run to their end
// under a deadline, and connected loopback socket pairs.
#pragma once

#include "support/run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <utility>

namespace testsupport {

using tcp = asio::ip::tcp;

class Loopback : public ::testing::Test {
 protected:
  // Runs `task` (and whatever else is queued) until it ends; throws after
  // `limit`. Other tasks keep running on later calls.
  template <class T>
  T run(asio::awaitable<T> task, std::chrono::steady_clock::duration limit = 10s) {
    auto out = RunTask(io_, std::move(task), limit);
    if (!out) throw std::runtime_error("task did not finish in time");
    return std::move(*out);
  }

  void run(asio::awaitable<void> task, std::chrono::steady_clock::duration limit = 10s) {
    if (!RunTask(io_, std::move(task), limit)) throw std::runtime_error("task did not finish in time");
  }

  // Runs queued work for a while (lets detached tasks finish).
  void settle(std::chrono::steady_clock::duration d = 50ms) {
    io_.restart();
    io_.run_for(d);
  }

  // A connected pair of loopback sockets: {client side, server side}.
  std::pair<tcp::socket, tcp::socket> socketPair() {
    tcp::acceptor acc(io_, {asio::ip::address_v4::loopback(), 0});
    tcp::socket a(io_);
    a.connect(acc.local_endpoint());
    tcp::socket b = acc.accept();
    return {std::move(a), std::move(b)};
  }

  asio::io_context io_;
};

}  // namespace testsupport
