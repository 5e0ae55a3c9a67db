// Windows branch of processes.hpp: the module's file name, the TCP table's
// listeners, and the process's session.
#include "platform/processes.hpp"
#include "platform/peer_user.hpp"
#include "platform/windows_shared.hpp"

#include <windows.h>

#include <string>

namespace platform {

using windows_shared::Narrow;
using windows_shared::WinError;

common::Result<std::string> ExePath() {
  // The path may be longer than MAX_PATH (the manifest allows long paths).
  for (DWORD size = MAX_PATH; size <= 32768; size *= 2) {
    std::wstring buf(size, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), size);
    if (n == 0) return WinError(GetLastError(), "read", "the program's path");
    if (n < size) {
      buf.resize(n);
      if (auto s = Narrow(buf, true)) return *s;
      return common::Failure("the program's path is not valid Unicode");
    }
  }
  return common::Failure("the program's path is too long");
}

std::optional<std::uint32_t> PortListenerProcess(int port) {
  const auto rows = TcpOwnerRows(TcpRows::kListeners);
  if (!rows) return std::nullopt;
  for (const TcpOwnerRow& row : *rows) {
    const auto addr = row.local.address().to_v4();
    if (row.local.port() != port) continue;
    if (addr != boost::asio::ip::address_v4::loopback() && !addr.is_unspecified()) continue;
    if (row.pid == 0) return std::nullopt;  // the system did not say
    return static_cast<std::uint32_t>(row.pid);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> ProcessSession(std::optional<std::uint32_t> pid) {
  DWORD session = 0;
  if (!ProcessIdToSessionId(pid ? static_cast<DWORD>(*pid) : GetCurrentProcessId(), &session)) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(session);
}

}  // namespace platform
