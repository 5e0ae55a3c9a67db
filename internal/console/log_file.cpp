#include "console/console.hpp"

#include "platform/environment.hpp"

namespace console {
namespace {

// The folder part of `path`; empty when it names no folder.
std::string folderOf(const std::string& path) {
  const size_t cut = path.find_last_of(platform::IsWindows() ? "\\/" : "/");
  if (cut == std::string::npos || cut == 0) return {};
  // "C:\agent.log": the drive's root needs no making.
  if (cut == 2 && path[1] == ':') return {};
  return path.substr(0, cut);
}

bool missing(const common::Error& err) {
  return err.kind == std::errc::no_such_file_or_directory;
}

std::uint64_t linesIn(std::string_view text) {
  std::uint64_t n = 0;
  for (char c : text) n += c == '\n';
  return n + (!text.empty() && text.back() != '\n');
}

}  // namespace

LogFile::LogFile(std::string path, std::string header, std::uint64_t cap,
                 std::unique_ptr<platform::AppendFile> file)
    : path_(std::move(path)),
      header_(std::move(header)),
      cap_(cap),
      nextTry_(cap),
      file_(std::move(file)) {}

common::Result<std::unique_ptr<LogFile>> LogFile::Open(std::string path, std::string header,
                                                       std::uint64_t cap) {
  if (const std::string dir = folderOf(path); !dir.empty()) {
    if (auto err = platform::MakeDirs(dir)) return err;
  }
  auto file = platform::AppendFile::Open(path);
  if (!file) return file.error();
  std::unique_ptr<LogFile> log(
      new LogFile(std::move(path), std::move(header), cap, std::move(*file)));
  // A PATH.0 is left when an earlier run ended between moving its file
  // aside and shifting the older ones: it takes its place now, before a
  // move aside could replace it.
  if (auto left = platform::ReadFile(log->aside()); left || !missing(left.error())) {
    log->asidePending_ = !log->shiftOlder();
  }
  return log;
}

std::string LogFile::Write(std::string_view text) {
  const std::uint64_t adding = text.size() + (headerDue_ ? header_.size() : 0);
  // A file that holds something and would pass its cap moves aside; a text
  // larger than the cap still goes whole into a file of its own.
  if (file_ && file_->Size() > 0 && file_->Size() + adding > nextTry_) rotate();
  if (!file_) {
    // Tried again at every text: the file comes back as soon as it can.
    auto reopened = platform::AppendFile::Open(path_);
    if (reopened) {
      file_ = std::move(*reopened);
    } else {
      lostWhy_ = reopened.error().Text();
    }
  }
  if (file_) {
    std::string out;
    if (cut_) out += '\n';  // a failed write may have left half a line
    if (headerDue_) out += header_;
    if (lost_ > 0) {
      out += Stamp() + "[WARN] log file: " + std::to_string(lost_) +
             (lost_ == 1 ? " line is" : " lines are") + " missing here (" + lostWhy_ + ")\n";
    }
    out += notice_;
    out += text;
    const std::uint64_t before = file_->Size();
    if (file_->Write(out)) {
      cut_ = false;
      headerDue_ = false;
      lost_ = 0;
      notice_.clear();
      std::string told = std::move(toTell_);
      toTell_.clear();
      return told;
    }
    cut_ = cut_ || file_->Size() != before;
    lostWhy_ = "writing " + path_ + " failed; is its disk full?";
  }
  const bool first = lost_ == 0;
  lost_ += linesIn(text);
  if (!first || lost_ == 0) return {};  // told when the first line was lost
  return Stamp() + "[ERR] log file: " + lostWhy_ +
         "; log lines are lost until it can be written again, and their count is noted in it "
         "then\n";
}

std::string LogFile::aside() const { return path_ + ".0"; }

bool LogFile::shiftOlder() {
  if (auto err = platform::RenameReplacing(path_ + ".1", path_ + ".2"); err && !missing(err)) {
    return heldUp(err);
  }
  if (auto err = platform::RenameReplacing(aside(), path_ + ".1"); err && !missing(err)) {
    return heldUp(err);
  }
  return true;
}

bool LogFile::heldUp(const common::Error& err) {
  if (!heldTold_) {
    heldTold_ = true;
    notice_ += Stamp() + "[WARN] log file: " + err.Text() +
               " (does another program hold it open?); the log goes on in " + path_ +
               ", past its size bound, and tries again as it grows\n";
    toTell_ += notice_;
  }
  return false;
}

void LogFile::rotate() {
  // Nothing older moves before the current file is safely aside: a file
  // that another program holds open without sharing it (an editor, a
  // viewer, a virus scan) then costs no history. First the lines that
  // still wait in PATH.0 from a shift that failed.
  if (asidePending_) asidePending_ = !shiftOlder();
  common::Error err;
  if (!asidePending_) {
    // Moved while still open (it is shared for renaming): when it cannot
    // move, writing simply goes on.
    err = platform::RenameReplacing(path_, aside());
  }
  if (asidePending_ || err) {
    if (err) heldUp(err);
    // Try again once the file has grown by an eighth of its cap more, not
    // at every write while another program holds it.
    nextTry_ = file_->Size() + cap_ / 8 + 1;
    return;
  }
  file_.reset();
  nextTry_ = cap_;
  headerDue_ = true;
  heldTold_ = false;
  asidePending_ = !shiftOlder();
  // Opened by Write, which keeps trying when it cannot be.
}

}  // namespace console
