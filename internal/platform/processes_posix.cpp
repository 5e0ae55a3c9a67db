// POSIX branch of processes.hpp: the exe's path from /proc/self/exe; the
// listener's process and the session are Windows' questions.
#include "platform/processes.hpp"
#include "platform/posix_shared.hpp"

#include <cerrno>
#include <vector>

#include <unistd.h>

namespace platform {

using posix_shared::SysError;

common::Result<std::string> ExePath() {
  std::vector<char> buf(4096);
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return SysError(errno, "readlink", "/proc/self/exe");
  return std::string(buf.data(), static_cast<size_t>(n));
}

std::optional<std::uint32_t> PortListenerProcess(int) { return std::nullopt; }

std::optional<std::uint32_t> ProcessSession(std::optional<std::uint32_t>) { return std::nullopt; }

}  // namespace platform
