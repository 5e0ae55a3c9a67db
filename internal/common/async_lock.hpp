// A lock for coroutines on one executor: waiting never blocks the thread.
// Holds a frame whole while it is written, or one pairing at a time.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace common {

class AsyncLock {
 public:
  explicit AsyncLock(boost::asio::any_io_executor ex)
      : wake_(ex, boost::asio::steady_timer::time_point::max()) {}

  // Waits until the lock is held and gives true; gives false, without the
  // lock, when the waiting coroutine is cancelled.
  boost::asio::awaitable<bool> Lock() {
    namespace asio = boost::asio;
    while (held_) {
      // The timer never expires: Unlock cancels it to wake every waiter,
      // and the first to run takes the lock.
      co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return false;
    }
    held_ = true;
    co_return true;
  }

  void Unlock() {
    held_ = false;
    wake_.cancel();
  }

 private:
  bool held_ = false;
  boost::asio::steady_timer wake_;
};

// Releases an AsyncLock when it goes out of scope.
class LockGuard {
 public:
  explicit LockGuard(AsyncLock& l) : l_(&l) {}
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  ~LockGuard() { l_->Unlock(); }

 private:
  AsyncLock* l_;
};

}  // namespace common
