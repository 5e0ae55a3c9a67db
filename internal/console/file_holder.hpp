// Test helper: holds a file the way an editor, a log viewer or a virus scan
// on Windows may, open without sharing deletion, so that nobody can move or
// delete it while the content stays readable and writable. On Windows
// another program of the test's own (log-holder.exe) holds it; on Linux
// the file is bind-mounted onto itself (root only), and a mount point
// refuses to be renamed or replaced (EBUSY) just so.
#pragma once

#include <string>

namespace console_test {

class FileHolder {
 public:
  explicit FileHolder(const std::string& path);
  // Lets go of the file.
  ~FileHolder();
  FileHolder(const FileHolder&) = delete;
  FileHolder& operator=(const FileHolder&) = delete;

  // Empty once the file is held; otherwise why it is not.
  const std::string& Error() const { return error_; }

 private:
  std::string path_;
  std::string error_;
  void* held_ = nullptr;  // what the system needs to let go
};

}  // namespace console_test
