/*
 * Counts a process's open descriptors by listing its fd directory under /proc, or gives -1 on
 * Windows, where Wine is told by an ntdll export.
 */
#include "support/system.hpp"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

#include <filesystem>
#include <string>
#include <system_error>

namespace testsupport {
namespace {

[[maybe_unused]] int countEntries(const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return -1;
  int n = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

}  // namespace

#ifdef _WIN32
int OpenFds() { return -1; }
int OpenFds(int) { return -1; }

bool UnderWine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  // Wine's ntdll exports this name; Windows' own does not.
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}
#else
// Includes the descriptor the listing itself holds open, so compare counts with each other.
int OpenFds() { return countEntries("/proc/self/fd"); }
int OpenFds(int pid) { return countEntries("/proc/" + std::to_string(pid) + "/fd"); }

bool UnderWine() { return false; }
#endif

}  // namespace testsupport
