// Files as the agent keeps them: reading one whole, making owner-only
// folders, publishing a file whole and owner-only, removing what a crash
// left behind, and the log file's append, rename and removal.
// files_posix.cpp and files_windows.cpp are its two branches.
#pragma once

#include "common/error.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

// Reads a whole file. A missing file gives the kind
// std::errc::no_such_file_or_directory; texts read "open PATH: reason".
common::Result<std::string> ReadFile(const std::string& path);

// Creates `dir` and every missing parent with owner-only access (0700).
// Directories that exist are left as they are.
common::Error MakeDirs(const std::string& dir);

// Puts a file holding `data` at `path`, whole or not at all, readable and
// writable by the owner alone (0600, or an owner-only ACL): writes a
// temporary file beside it, flushes it to disk, then moves it into place
// without replacing anything (and on POSIX flushes the directory). When
// `path` already exists nothing changes and the kind is
// std::errc::file_exists. On any failure the temporary file is removed.
// Texts read "create PATH: reason", "write PATH: reason", ....
common::Error PublishFileOwnerOnly(const std::string& path, const std::string& data);

// Removes the temporary files that PublishFileOwnerOnly(path, ...) left
// behind (a crash, a power cut) and that were last written more than `age`
// ago: younger ones may belong to a program writing them right now. Errors
// are ignored; the count removed is returned.
int RemoveStaleTemporaries(const std::string& path, std::chrono::seconds age);

// The security descriptor, in SDDL, that MakeDirs and PublishFileOwnerOnly
// give what they create: a protected DACL granting full access to the user
// the agent runs as and nobody else. Empty when the user's SID cannot be
// read (they then refuse to create anything). Windows only.
std::string OwnerOnlySddl();

// A text file written at its end, as a log is. Others may read it, and
// rename or delete it, while it is open (Windows shares it for all three).
class AppendFile {
 public:
  // Opens `path` for appending, creating it when missing (0600 on POSIX; on
  // Windows with the access its folder passes on). Texts read
  // "open PATH: reason".
  static common::Result<std::unique_ptr<AppendFile>> Open(const std::string& path);
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Appends all of `text` (UTF-8); on Windows each line feed is written as
  // CR LF. False when the write failed.
  bool Write(std::string_view text);
  // The file's size when opened plus the bytes written since.
  std::uint64_t Size() const;

 private:
  struct state;
  explicit AppendFile(std::unique_ptr<state> s);
  std::unique_ptr<state> state_;
};

// Renames the file `from` to `to`, replacing a file named `to`.
common::Error RenameReplacing(const std::string& from, const std::string& to);

// Removes the file `path`; one that does not exist is no error.
common::Error RemoveFile(const std::string& path);

// `path` made absolute against the current folder; unchanged when it
// already is, or when the system cannot say.
std::string FullPath(const std::string& path);

}  // namespace platform
