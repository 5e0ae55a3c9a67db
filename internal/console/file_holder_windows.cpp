#include "console/file_holder.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace console_test {
namespace {

// "Z:\work\..." for the Linux path Wine sees, as the holder's command line wants it.
std::string windowsPath(std::string p) {
  if (!p.empty() && p[0] == '/') p = "Z:" + p;
  for (char& c : p) c = c == '/' ? '\\' : c;
  return p;
}

}  // namespace

FileHolder::FileHolder(const std::string& path) : path_(path) {
  const std::string marker = path + ".held";
  std::filesystem::remove(marker);
  // The holder keeps the file while its standard input is open; cmd /c
  // takes the whole command in one more pair of quotes.
  const std::string command =
      "\"\"" + windowsPath(TOVRIK_LOG_HOLDER) + "\" \"" + path + "\" \"" + marker + "\"\"";
  FILE* holder = ::_popen(command.c_str(), "w");
  if (!holder) {
    error_ = "cannot start " + std::string(TOVRIK_LOG_HOLDER);
    return;
  }
  held_ = holder;
  for (int i = 0; i < 600 && !std::filesystem::exists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!std::filesystem::exists(marker)) error_ = "the holder did not take " + path + " within 30 s";
}

FileHolder::~FileHolder() {
  // Its input ends: it lets go and exits, and _pclose waits for that.
  if (held_) ::_pclose(static_cast<FILE*>(held_));
  std::error_code ec;
  std::filesystem::remove(path_ + ".held", ec);
}

}  // namespace console_test
