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

// Set by OpenLog: texts go to the log file too.
std::atomic<bool> gFile{false};

// `toFile`: also to the log file, when one is open. False when written at
// once and the stream did not take it.
bool write(platform::Stream s, std::string_view text, bool toFile = true) {
  toFile = toFile && gFile.load();
  if (gQueued.load()) {
    shared().Push({s, std::string(text), toFile}, false);
    return true;
  }
  const bool written = platform::WriteStream(s, text);
  // The file is written by the queue's thread only.
  if (toFile) shared().Push({std::nullopt, std::string(text)}, false);
  return written;
}

// Every line of `text` begun with `stamp`.
std::string stampLines(std::string_view text, const std::string& stamp) {
  std::string out;
  out.reserve(text.size() + stamp.size());
  bool lineStart = true;
  for (char c : text) {
    if (lineStart) out += stamp;
    out += c;
    lineStart = c == '\n';
  }
  if (!lineStart) out += '\n';  // the file holds whole lines
  return out;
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

bool Out(std::string_view text) { return write(platform::Stream::kOut, text); }

bool Err(std::string_view text) { return write(platform::Stream::kErr, text); }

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
  write(platform::Stream::kErr, kHoldPrompt, false);  // for the window, not the log
  Flush(kExitFlush);
  platform::WaitForEnter();
}

void Log(std::string_view text) {
  std::string line = Stamp();
  line += text;
  line += '\n';
  // The first line starts the writer: log lines never block their caller.
  shared().Push({platform::Stream::kErr, std::move(line), gFile.load(), true}, true);
}

common::Error OpenLog(const std::string& path, std::string_view version, std::uint64_t cap) {
  std::string header = "Tovrik agent " + std::string(version) + ", started " + Stamp();
  header.back() = '\n';  // the stamp's trailing space
  auto file = LogFile::Open(path, std::move(header), cap);
  if (!file) return common::Wrap(file.error(), "log file");
  // Owned by the sink, which only the queue's thread calls.
  std::shared_ptr<LogFile> owned(std::move(*file));
  shared().SetFile([owned](std::string_view text) { owned->Write(text); });
  gFile.store(true);
  return {};
}

void Record(std::string_view text) {
  if (!gFile.load()) return;
  std::string line = Stamp();
  line += text;
  line += '\n';
  shared().Push({std::nullopt, std::move(line), true, true}, false);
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
  items_.push_back({platform::Stream::kErr,
                    Stamp() + "[WARN] console: " + std::to_string(dropped_) + what +
                        " dropped while the output was blocked\n",
                    true, true});
  dropped_ = 0;
}

bool LineWriter::Push(Text t, bool droppable) {
  {
    std::lock_guard lock(mu_);
    if (droppable && items_.size() >= maxLines_) {
      ++dropped_;
      return false;
    }
    queueDropCount();  // where the dropped lines would have been
    items_.push_back(std::move(t));
  }
  wake_.notify_one();
  return true;
}

void LineWriter::SetFile(FileSink file) {
  std::lock_guard lock(mu_);
  file_ = std::move(file);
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
    Text it = std::move(items_.front());
    items_.pop_front();
    writing_ = true;
    FileSink file = it.toFile ? file_ : nullptr;
    lock.unlock();
    // A write that fails (the stream is gone) loses only its own text.
    if (it.stream) sink_(*it.stream, it.text);
    if (file) file(it.stamped ? it.text : stampLines(it.text, Stamp()));
    lock.lock();
    writing_ = false;
    if (items_.empty()) idle_.notify_all();
  }
}

}  // namespace console
