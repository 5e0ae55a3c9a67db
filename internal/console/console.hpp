// Everything the agent writes for a person goes through here: the banner,
// the usage, start-up failures and the diagnostic log lines. This module
// knows about consoles: text reaches a Windows console as Unicode; a
// failure shown in a console window made for the agent alone waits for
// Enter before the window closes; and once the agent serves, no write can
// hold up its thread, whatever happens to the console or the pipe behind
// standard error (a selection in a console window, a reader that stopped).
#pragma once

#include "platform/terminal.hpp"
#include "platform/files.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace console {

// Lines the log queue holds before it drops.
inline constexpr std::size_t kQueueLines = 1000;
// Size at which the log file moves aside (to PATH.1) and a new one begins.
inline constexpr std::uint64_t kLogFileCap = 1 << 20;
// How long an exit waits for the queue to be written out.
inline constexpr std::chrono::milliseconds kExitFlush{1000};
// Shown after a failure in a console window made for the agent alone.
inline constexpr std::string_view kHoldPrompt = "Press Enter to close this window.";

// Writes `text` to standard output or standard error. Before StartWriter
// the calling thread writes it at once, whole; afterwards it joins the
// queue behind the log lines (and is never dropped). False when it was
// written at once and the stream did not take it: none is there (a
// Windows program without a console, started without redirection) or it
// is broken.
bool Out(std::string_view text);
bool Err(std::string_view text);

// From now on every write goes through the queue, written by a thread of
// its own. Call once the banner is out, before serving.
void StartWriter();

// Reports a failure that ends the agent: `text` on standard error as a line
// of its own, and the queue written out (for at most kExitFlush). When the
// console window was made for the agent alone (started from Explorer),
// kHoldPrompt follows and the call waits for Enter, so the window does not
// close before the message can be read.
void Fail(std::string_view text);

// Queues the diagnostic line "YYYY/MM/DD HH:MM:SS <text>" (local time) for
// standard error, `text` made printable (common::Printable: a name from the
// network can neither drive the terminal nor start a line of its own). Never waits: a line that finds kQueueLines waiting is
// dropped and counted, and the count is written where the lines went
// missing once output flows again. Safe from any thread.
void Log(std::string_view text);

// Waits until everything queued is written, or `limit` passes; true when it
// was written. Call before the process exits: a blocked stream then costs
// at most `limit`.
bool Flush(std::chrono::milliseconds limit);

// From now on a copy of everything written above (the banner, failures and
// log lines, and the texts of Record) goes to the log file at `path` too,
// each line stamped like a log line. The file's first line, and the first
// line of each start, names the agent's `version` and the time it started;
// when the file passes `cap` bytes it moves aside (LogFile). Written by a
// thread of its own, never the caller's, and never held up by the streams:
// a console or pipe that takes nothing costs the file no line. What goes
// wrong with the file later (a full disk) shows once on standard error.
// The file is opened here, and its folder made when missing. Error:
// "log file: open PATH: reason" and the like. Call once, at start-up.
common::Error OpenLog(const std::string& path, std::string_view version,
                      std::uint64_t cap = kLogFileCap);

// Writes "YYYY/MM/DD HH:MM:SS <text>" to the log file alone (the streams
// never show it); nothing without a log file. Never waits. Safe from any
// thread.
void Record(std::string_view text);

// Whether a failure should wait for Enter: only in a console window that was
// made for the agent alone (one process on it) and that shows standard
// error and reads standard input. From a Command Prompt or PowerShell (two
// or more processes), or with either stream redirected, the agent exits at
// once.
bool HoldsOnFailure(const platform::ConsoleFacts& facts);

// Queues of text for the two streams and for a file, each written by a
// thread of its own (into `sink`, and into the file's sink), so that a
// stream that takes nothing (a console with a selection, a pipe nobody
// reads) never holds up the file, nor the file the streams. What the log
// functions above use; a class so tests can give it sinks of their own.
class LineWriter {
 public:
  using Sink = std::function<bool(platform::Stream, std::string_view)>;
  // Takes a text for the file, each line stamped; returns a log line for
  // standard error alone, or nothing (LogFile::Write).
  using FileSink = std::function<std::string(std::string_view)>;
  LineWriter(Sink sink, std::size_t maxLines);
  // Writes what is queued, then ends the threads: destroy it only when the
  // sinks can finish.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // One text to write.
  struct Text {
    std::optional<platform::Stream> stream;  // nullopt: the file alone
    std::string text;
    bool toFile = true;    // also to the file, when there is one
    bool stamped = false;  // it begins with its time stamp (a log line)
  };
  // Queues `t` for its stream and for the file. Each destination has a
  // queue of its own: a droppable text that finds maxLines waiting in one
  // is dropped there alone and counted (false); the next one queued there
  // is preceded by a line that gives the count. Others are always queued.
  bool Push(Text t, bool droppable);
  bool Push(platform::Stream s, std::string text, bool droppable) {
    return Push(Text{s, std::move(text)}, droppable);
  }
  // From now on texts meant for the file also go to `file`; lines not
  // stamped yet get the time of writing.
  void SetFile(FileSink file);
  // As console::Flush, for both queues; counts of lines still untold are
  // queued first.
  bool Flush(std::chrono::milliseconds limit);

 private:
  // One destination's queue, and the thread that writes it.
  struct lane {
    std::deque<Text> items;
    std::size_t dropped = 0;
    bool writing = false;
    std::thread thread;
  };
  void run(lane& l);
  bool add(lane& l, Text t, bool droppable);  // with mu_ held
  void queueDropCount(lane& l);               // with mu_ held
  bool idle() const;                          // with mu_ held

  Sink sink_;
  FileSink file_;  // set under mu_, used by the file's thread
  const std::size_t maxLines_;
  std::mutex mu_;
  std::condition_variable wake_;  // a new item, or the end
  std::condition_variable idle_;  // both queues empty and nothing being written
  lane streams_;
  lane fileLane_;
  bool stop_ = false;
};

// "YYYY/MM/DD HH:MM:SS " for now, in local time.
std::string Stamp();

// A log file of bounded size: when a write would take it past `cap` bytes,
// PATH moves aside to PATH.0, a new PATH begins, and then PATH.1 becomes
// PATH.2 (the oldest goes) and PATH.0 becomes PATH.1; so at most about
// three times `cap` is kept. Nothing older moves before PATH has: when
// another program holds a file without sharing it, the log goes on in PATH,
// past the cap, says so once in the file, and tries again each time PATH
// has grown by an eighth of the cap. Each file begins with `header` (a
// line). Used by one thread at a time.
class LogFile {
 public:
  // Opens `path` for appending (making its folder when missing); the header
  // is written with the first text.
  static common::Result<std::unique_ptr<LogFile>> Open(std::string path, std::string header,
                                                       std::uint64_t cap);
  // Appends `text` (whole lines), moving the file aside first when it is
  // due. A text the file cannot take (it cannot be opened again, a write
  // fails: a full disk) is lost and counted; every later text tries again,
  // and the first one the file takes is preceded by a line giving the
  // count. Returns a log line for the console when there is news the
  // console should show: the first text lost of a run, a file that cannot
  // move aside (once each time); empty otherwise.
  std::string Write(std::string_view text);

 private:
  LogFile(std::string path, std::string header, std::uint64_t cap,
          std::unique_ptr<platform::AppendFile> file);
  void rotate();
  std::string aside() const;  // PATH.0
  // PATH.1 to PATH.2, then PATH.0 to PATH.1; false when a move failed
  // (what is left waits in PATH.0).
  bool shiftOlder();
  // Notes `err` (a move that failed) once until a move succeeds; false.
  bool heldUp(const common::Error& err);

  std::string path_;
  std::string header_;
  std::uint64_t cap_;
  std::uint64_t nextTry_;  // the size at which to move it aside
  std::unique_ptr<platform::AppendFile> file_;  // null: to be opened again
  bool headerDue_ = true;
  bool asidePending_ = false;  // PATH.0 still waits to become PATH.1
  bool heldTold_ = false;      // a failed move was noted
  std::string notice_;         // for the file, before the next text
  std::string toTell_;         // for the console, once notice_ is written
  std::uint64_t lost_ = 0;     // lines lost since the file last took text
  std::string lostWhy_;
  bool cut_ = false;  // a failed write may have left half a line
};

}  // namespace console
