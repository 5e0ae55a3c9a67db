// Test helpers for the relay's loopback tests: run a coroutine to its end
// under a deadline, and make connected loopback socket pairs.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <utility>

namespace testutil {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

class Loopback : public ::testing::Test {
 protected:
  // Runs `task` (and whatever else is queued) until it ends; fails the test
  // after `limit`. Other tasks keep running on later calls.
  template <class T>
  T run(asio::awaitable<T> task, std::chrono::steady_clock::duration limit = 10s) {
    std::optional<T> out;
    std::exception_ptr failure;
    bool done = false;
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, T v) {
      failure = e;
      if (!e) out.emplace(std::move(v));
      done = true;
    });
    spin(done, limit);
    if (failure) std::rethrow_exception(failure);
    if (!done) throw std::runtime_error("task did not finish in time");
    return std::move(*out);
  }

  void run(asio::awaitable<void> task, std::chrono::steady_clock::duration limit = 10s) {
    std::exception_ptr failure;
    bool done = false;
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e) {
      failure = e;
      done = true;
    });
    spin(done, limit);
    if (failure) std::rethrow_exception(failure);
    if (!done) throw std::runtime_error("task did not finish in time");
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

 private:
  void spin(const bool& done, std::chrono::steady_clock::duration limit) {
    io_.restart();
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < end) {
      io_.run_one_for(20ms);
      if (io_.stopped()) io_.restart();
    }
  }
};

// True when this Windows test runs under Wine rather than Windows.
inline bool UnderWine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
  return false;
#endif
}

// Open descriptors of this process, or -1 where the system does not list
// them (Windows: callers then skip their descriptor checks).
inline int OpenFds() {
#ifdef _WIN32
  return -1;  // (Wine would list its own descriptors here, not the test's)
#endif
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/self/fd", ec);
  if (ec) return -1;
  int n = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

}  // namespace testutil
