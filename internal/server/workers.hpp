// The threads that carry the agent's connections. Each worker is an
// io_context run by a thread of its own; a connection joins one worker for
// its whole life (its sockets, its timers, its relay), so nothing of a
// connection ever runs on two threads. Workers start one at a time, when a
// connection finds every running one busy, so an idle agent runs no thread
// but its own.
#pragma once

#include "common/io.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace server {

namespace asio = boost::asio;

// How many workers the agent starts at most: one for each core the system
// reports, and no more than kMaxWorkers. One worker relays about 750 MB/s in
// the clear and 400 MB/s through TLS on a desktop core, so eight carry dozens
// of phones on 1 Gbit/s links; more would take cores the page's own threads
// and the kernel's copies want, and each thread keeps allocator caches of
// its own.
inline constexpr std::size_t kMaxWorkers = 8;
std::size_t DefaultWorkers();

class Workers {
 public:
  // At most `max` workers (at least one).
  explicit Workers(std::size_t max);
  ~Workers();  // Stop()
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  std::size_t Max() const { return slots_.size(); }

  // The worker for the next connection: the least loaded running one, or
  // the next one not running yet when every running one carries a
  // connection. Its thread starts with Begin. Call on the accepting thread
  // only.
  std::size_t Next();
  asio::any_io_executor Executor(std::size_t w);
  // A connection joins worker `w` (counted until End), whose thread starts
  // if it has not. On the accepting thread.
  void Begin(std::size_t w);
  // The connection has ended; on any thread.
  void End(std::size_t w) { slots_[w]->load.fetch_sub(1, std::memory_order_relaxed); }
  // Connections that have begun and not ended.
  std::size_t Load() const;
  // Workers whose thread has started.
  std::size_t Running() const { return running_; }

  // Stops every worker's io_context and waits for its thread, then destroys
  // what each still holds (suspended coroutines included), so nothing of a
  // connection outlives the objects it refers to. More calls do nothing.
  // Call on the accepting thread.
  void Stop();

 private:
  struct slot {
    std::unique_ptr<common::IoContext> io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep;
    std::thread thread;
    std::atomic<int> load{0};
  };

  std::vector<std::unique_ptr<slot>> slots_;
  std::size_t running_ = 0;  // workers 0..running_-1 have their thread
  bool stopped_ = false;
};

}  // namespace server
