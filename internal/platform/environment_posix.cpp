// POSIX branch of environment.hpp: argv as given, the C environment, $HOME
// or the password database, gethostname.
#include "platform/environment.hpp"

#include <algorithm>
#include <cstdlib>

#include <pwd.h>
#include <unistd.h>

namespace platform {

bool IsWindows() { return false; }

common::Result<std::vector<std::string>> Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}

std::optional<std::string> GetEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::string HomeDirText() { return "~"; }

common::Result<std::string> HomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  struct passwd pw {};
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir &&
      *res->pw_dir) {
    return std::string(res->pw_dir);
  }
  return common::Failure("$HOME is not defined");
}

std::string HostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return std::string(buf);
}

char PathSeparator() { return '/'; }

common::Result<std::string> LocalAppDataDir() {
  return common::Failure("the local application data folder exists only on Windows");
}

}  // namespace platform
