#include "server/workers.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>

namespace server {

std::size_t DefaultWorkers() {
  const std::size_t cores = std::thread::hardware_concurrency();  // 0 when unknown
  return std::clamp<std::size_t>(cores, 1, kMaxWorkers);
}

Workers::Workers(std::size_t max) {
  slots_.resize(std::max<std::size_t>(max, 1));
  for (auto& s : slots_) {
    s = std::make_unique<slot>();
    // One thread runs each worker: the scheduler may take the shortcuts that
    // allows, and handlers posted from other threads still queue safely.
    s->io = std::make_unique<common::IoContext>(1);
    // Its descriptors (the reactor's) are made here, once: a worker that
    // starts later adds a thread and no descriptor.
    asio::ip::tcp::socket unused(*s->io);
  }
}

Workers::~Workers() { Stop(); }

std::size_t Workers::Next() {
  std::size_t best = 0;
  int bestLoad = -1;
  for (std::size_t w = 0; w < running_; ++w) {
    const int load = slots_[w]->load.load(std::memory_order_relaxed);
    if (bestLoad < 0 || load < bestLoad) {
      best = w;
      bestLoad = load;
    }
  }
  if ((bestLoad != 0 && running_ < slots_.size()) || bestLoad < 0) best = running_;
  return best;
}

asio::any_io_executor Workers::Executor(std::size_t w) { return slots_[w]->io->get_executor(); }

void Workers::Begin(std::size_t w) {
  slot& s = *slots_[w];
  s.load.fetch_add(1, std::memory_order_relaxed);
  if (stopped_ || w < running_) return;
  // Next hands out workers in order, so w is the next one to start.
  s.keep.emplace(s.io->get_executor());
  s.thread = std::thread([io = s.io.get()] { io->run(); });
  running_ = w + 1;
}

std::size_t Workers::Load() const {
  int n = 0;
  for (const auto& s : slots_) n += s->load.load(std::memory_order_relaxed);
  return static_cast<std::size_t>(std::max(n, 0));
}

void Workers::Stop() {
  if (stopped_) return;
  stopped_ = true;
  for (auto& s : slots_) {
    s->keep.reset();
    s->io->stop();
  }
  for (auto& s : slots_) {
    if (s->thread.joinable()) s->thread.join();
  }
  // The threads have ended, so their contexts may be shut down from here.
  for (auto& s : slots_) s->io->DestroyPending();
}

}  // namespace server
