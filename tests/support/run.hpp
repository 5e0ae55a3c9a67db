// Running an io_context from a test: until a condition holds, or until one
// coroutine ends, never past a deadline.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace testsupport {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `io` one handler at a time until `done()` holds or `limit` has
// passed; whether `done()` held. A context that runs out of work is
// restarted, so tasks queued later still run.
template <class F>
bool RunUntil(asio::io_context& io, F done, std::chrono::steady_clock::duration limit = 10s) {
  io.restart();
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    io.run_one_for(20ms);
    if (io.stopped()) io.restart();
  }
  return done();
}

// Spawns `task` on `io` (its cancellation slot on `stop` when given) and runs
// the context until the task ends or `limit` has passed: its value, or
// nullopt when it did not end in time. What the task throws is rethrown.
// A task that did not end may still end on a later run of `io`.
template <class T>
std::optional<T> RunTask(asio::io_context& io, asio::awaitable<T> task,
                         std::chrono::steady_clock::duration limit = 10s,
                         asio::cancellation_signal* stop = nullptr) {
  struct state {
    std::optional<T> out;
    std::exception_ptr failure;
    bool done = false;
    asio::cancellation_signal own;
  };
  auto st = std::make_shared<state>();
  asio::co_spawn(io, std::move(task),
                 asio::bind_cancellation_slot((stop ? stop : &st->own)->slot(),
                                              [st](std::exception_ptr e, T v) {
                                                st->failure = e;
                                                if (!e) st->out.emplace(std::move(v));
                                                st->done = true;
                                              }));
  RunUntil(io, [&] { return st->done; }, limit);
  if (st->failure) std::rethrow_exception(st->failure);
  return std::move(st->out);
}

// `task`, then true: a task without a value as one with a value.
inline asio::awaitable<bool> thenTrue(asio::awaitable<void> task) {
  co_await std::move(task);
  co_return true;
}

// The same for a task without a value: whether it ended in time.
inline bool RunTask(asio::io_context& io, asio::awaitable<void> task,
                    std::chrono::steady_clock::duration limit = 10s,
                    asio::cancellation_signal* stop = nullptr) {
  return RunTask(io, thenTrue(std::move(task)), limit, stop).has_value();
}

}  // namespace testsupport
