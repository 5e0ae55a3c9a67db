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
  return std::unique_ptr<LogFile>(
      new LogFile(std::move(path), std::move(header), cap, std::move(*file)));
}

void LogFile::Write(std::string_view text) {
  const std::uint64_t adding = text.size() + (headerDue_ ? header_.size() : 0);
  // A file that holds something and would pass its cap moves aside; a text
  // larger than the cap still goes whole into a file of its own.
  if (file_ && file_->Size() > 0 && file_->Size() + adding > nextTry_) rotate();
  if (!file_) return;
  if (headerDue_) {
    headerDue_ = false;
    file_->Write(header_);
  }
  file_->Write(text);
}

void LogFile::rotate() {
  const std::string first = path_ + ".1";
  const std::string second = path_ + ".2";
  // Closed first: Windows moves a file only when no handle of ours
  // forbids it.
  file_.reset();
  (void)platform::RemoveFile(second);
  (void)platform::RenameReplacing(first, second);  // there may be no PATH.1 yet
  const bool moved = !platform::RenameReplacing(path_, first);
  auto reopened = platform::AppendFile::Open(path_);
  if (!reopened) return;  // the log is lost from here on; the agent goes on
  file_ = std::move(*reopened);
  if (moved) {
    headerDue_ = true;
    nextTry_ = cap_;
  } else {
    // Another program holds the file without sharing it: keep writing to
    // it, and try again once it has grown by an eighth more.
    nextTry_ = file_->Size() + cap_ / 8 + 1;
  }
}

}  // namespace console
