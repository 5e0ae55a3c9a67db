#include "console/console.hpp"

#include "common/utf8.hpp"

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
  // The file is written by its own thread only.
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
  line += common::Printable(text);  // names from the network: no terminal escapes, no false lines
  line += '\n';
  // The first line starts the writer: log lines never block their caller.
  shared().Push({platform::Stream::kErr, std::move(line), gFile.load(), true}, true);
}

common::Error OpenLog(const std::string& path, std::string_view version, std::uint64_t cap) {
  std::string header = "Tovrik agent " + std::string(version) + ", started " + Stamp();
  header.back() = '\n';  // the stamp's trailing space
  auto file = LogFile::Open(path, std::move(header), cap);
  if (!file) return common::Wrap(file.error(), "log file");
  // Owned by the sink, which only the file's thread calls.
  std::shared_ptr<LogFile> owned(std::move(*file));
  shared().SetFile([owned](std::string_view text) { return owned->Write(text); });
  gFile.store(true);
  return {};
}

void Record(std::string_view text) {
  if (!gFile.load()) return;
  std::string line = Stamp();
  line += common::Printable(text);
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
    : sink_(std::move(sink)), maxLines_(maxLines) {
  streams_.thread = std::thread([this] { run(streams_); });
  fileLane_.thread = std::thread([this] { run(fileLane_); });
}

LineWriter::~LineWriter() {
  {
    std::lock_guard lock(mu_);
    queueDropCount(streams_);
    queueDropCount(fileLane_);
    stop_ = true;
  }
  wake_.notify_all();
  streams_.thread.join();
  fileLane_.thread.join();
}

void LineWriter::queueDropCount(lane& l) {
  if (l.dropped == 0) return;
  const std::string count =
      std::to_string(l.dropped) + (l.dropped == 1 ? " log line was" : " log lines were");
  l.dropped = 0;
  // Told where the lines went missing, and there alone: the other
  // destination has them.
  if (&l == &streams_) {
    l.items.push_back(
        {platform::Stream::kErr,
         Stamp() + "[WARN] console: " + count + " dropped while the output was blocked\n", false,
         true});
  } else {
    l.items.push_back({std::nullopt,
                       Stamp() + "[WARN] log file: " + count + " dropped while the file was slow\n",
                       true, true});
  }
}

bool LineWriter::add(lane& l, Text t, bool droppable) {
  if (droppable && l.items.size() >= maxLines_) {
    ++l.dropped;
    return false;
  }
  queueDropCount(l);  // where the dropped lines would have been
  l.items.push_back(std::move(t));
  return true;
}

bool LineWriter::Push(Text t, bool droppable) {
  bool queued = true;
  {
    std::lock_guard lock(mu_);
    const bool toFile = t.toFile && file_;
    if (t.stream && toFile) {
      queued = add(fileLane_, t, droppable);
      queued = add(streams_, std::move(t), droppable) && queued;
    } else if (t.stream) {
      queued = add(streams_, std::move(t), droppable);
    } else if (toFile) {
      queued = add(fileLane_, std::move(t), droppable);
    }
  }
  wake_.notify_all();
  return queued;
}

void LineWriter::SetFile(FileSink file) {
  std::lock_guard lock(mu_);
  file_ = std::move(file);
}

bool LineWriter::idle() const {
  return streams_.items.empty() && !streams_.writing && fileLane_.items.empty() &&
         !fileLane_.writing;
}

bool LineWriter::Flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  queueDropCount(streams_);
  queueDropCount(fileLane_);
  wake_.notify_all();
  return idle_.wait_for(lock, limit, [this] { return idle(); });
}

void LineWriter::run(lane& l) {
  const bool isFile = &l == &fileLane_;
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || !l.items.empty(); });
    if (l.items.empty()) return;  // stopped, and everything written
    Text it = std::move(l.items.front());
    l.items.pop_front();
    l.writing = true;
    FileSink file = isFile ? file_ : nullptr;
    lock.unlock();
    // A write that fails (the stream is gone) loses only its own text.
    std::string news;
    if (!isFile) {
      sink_(*it.stream, it.text);
    } else if (file) {
      news = file(it.stamped ? it.text : stampLines(it.text, Stamp()));
    }
    lock.lock();
    l.writing = false;
    // What the file has to say about itself is for the console alone.
    if (!news.empty()) {
      streams_.items.push_back({platform::Stream::kErr, std::move(news), false, true});
      wake_.notify_all();
    }
    if (idle()) idle_.notify_all();
  }
}

}  // namespace console
