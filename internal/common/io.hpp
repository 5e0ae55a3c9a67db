// The agent's io_context and what its tasks need to wind down in order.
#pragma once

#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
#include <vector>

namespace common {

// An io_context that can destroy the work it still holds before it is
// destroyed itself. A coroutine still suspended when the context dies is
// destroyed by the context's destructor, and the objects its locals refer
// to must then still exist: DestroyPending lets the owner do that while
// they do.
class IoContext : public boost::asio::io_context {
 public:
  using boost::asio::io_context::io_context;

  // Destroys every pending handler, and with it every suspended coroutine,
  // without running them. The context cannot run again afterwards; objects
  // that use it may still be destroyed. Call from the thread that ran it,
  // after it has returned.
  void DestroyPending() { shutdown(); }
};

// A request to stop that any number of tasks on one executor can watch.
// Each task says what a stop does to it, for as long as it holds its
// registration. Use it on the executor's thread only.
class StopSignal {
 public:
  using Registration = std::shared_ptr<std::function<void()>>;

  // Calls `onStop` on Stop() (at once when Stop() was already called),
  // unless the returned registration has been released by then.
  [[nodiscard]] Registration OnStop(std::function<void()> onStop) {
    auto reg = std::make_shared<std::function<void()>>(std::move(onStop));
    if (stopped_) {
      (*reg)();
      return reg;
    }
    std::erase_if(watchers_, [](const auto& w) { return w.expired(); });
    watchers_.push_back(reg);
    return reg;
  }

  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    auto watchers = std::move(watchers_);
    for (auto& w : watchers) {
      if (auto reg = w.lock()) (*reg)();
    }
  }
  bool Stopped() const { return stopped_; }

 private:
  bool stopped_ = false;
  std::vector<std::weak_ptr<std::function<void()>>> watchers_;
};

}  // namespace common
