#include "console/console.hpp"

#include <atomic>
#include <ctime>

namespace console {
namespace {

// Set by StartWriter: from then on writes go through the queue.
std::atomic<bool> gQueued{false};
// The shared writer once it exists.
std::atomic<LineWriter*> gWriter{nullptr};

// The writer every part of the agent shares, made on first use. Never
// destroyed: at exit its thread may still be blocked in a write to a stream
// nobody reads, and the process ends it there (it holds no lock of the C
// runtime meanwhile).
LineWriter& shared() {
  static LineWriter* const writer = [] {
    auto* w = new LineWriter(platform::WriteStream, kQueueLines);
    gWriter.store(w);
    return w;
  }();
  return *writer;
}

void write(platform::Stream s, std::string_view text) {
  if (gQueued.load()) {
    shared().Push(s, std::string(text), false);
  } else {
    platform::WriteStream(s, text);
  }
}

}  // namespace

std::string Stamp() {
  // std::localtime shares one buffer between threads.
  static std::mutex mu;
  const std::time_t now = std::time(nullptr);
  char stamp[32] = {};
  std::lock_guard lock(mu);
  if (const std::tm* t = std::localtime(&now)) {
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", t);
  }
  return stamp;
}

void Out(std::string_view text) { write(platform::Stream::kOut, text); }

void Err(std::string_view text) { write(platform::Stream::kErr, text); }

void StartWriter() {
  shared();
  gQueued.store(true);
}

void Fail(std::string_view text) {
  std::string line(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  Err(line);
  if (!Flush(kExitFlush)) return;  // the console does not take text: nobody would read a prompt
  if (!HoldsOnFailure(platform::ReadConsoleFacts())) return;
  Err(kHoldPrompt);
  Flush(kExitFlush);
  platform::WaitForEnter();
}

void Log(std::string_view text) {
  std::string line = Stamp();
  line += text;
  line += '\n';
  // The first line starts the writer: log lines never block their caller.
  shared().Push(platform::Stream::kErr, std::move(line), true);
}

bool Flush(std::chrono::milliseconds limit) {
  LineWriter* w = gWriter.load();
  return w ? w->Flush(limit) : true;  // no writer: everything went out at once
}

bool HoldsOnFailure(const platform::ConsoleFacts& facts) {
  return facts.processes == 1 && facts.errorIsConsole && facts.inputIsConsole;
}

LineWriter::LineWriter(Sink sink, std::size_t maxLines)
    : sink_(std::move(sink)), maxLines_(maxLines), thread_([this] { run(); }) {}

LineWriter::~LineWriter() {
  {
    std::lock_guard lock(mu_);
    queueDropCount();
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void LineWriter::queueDropCount() {
  if (dropped_ == 0) return;
  const std::string what = dropped_ == 1 ? " log line was" : " log lines were";
  items_.push_back({platform::Stream::kErr, Stamp() + "[WARN] console: " + std::to_string(dropped_) +
                                                what + " dropped while the output was blocked\n"});
  dropped_ = 0;
}

bool LineWriter::Push(platform::Stream s, std::string text, bool droppable) {
  {
    std::lock_guard lock(mu_);
    if (droppable && items_.size() >= maxLines_) {
      ++dropped_;
      return false;
    }
    queueDropCount();  // where the dropped lines would have been
    items_.push_back({s, std::move(text)});
  }
  wake_.notify_one();
  return true;
}

bool LineWriter::Flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  queueDropCount();
  wake_.notify_one();
  return idle_.wait_for(lock, limit, [this] { return items_.empty() && !writing_; });
}

void LineWriter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !items_.empty(); });
    if (items_.empty()) return;  // stopped, and everything written
    item it = std::move(items_.front());
    items_.pop_front();
    writing_ = true;
    lock.unlock();
    // A write that fails (the stream is gone) loses only its own text.
    sink_(it.stream, it.text);
    lock.lock();
    writing_ = false;
    if (items_.empty()) idle_.notify_all();
  }
}

}  // namespace console
