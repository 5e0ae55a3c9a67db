// The running program and other processes: the exe's path, the process
// listening on a loopback port, and the Windows session a process runs in.
// processes_posix.cpp and processes_windows.cpp are its two branches.
#pragma once

#include "common/error.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// The full path of the running program's file.
common::Result<std::string> ExePath();

// The process listening on TCP port `port` of 127.0.0.1 (or of every IPv4
// address), as the system's table of listeners names it; nullopt when none
// is listed or the system does not say (Wine lists every owner as 0).
// Windows only: nullopt elsewhere.
std::optional<std::uint32_t> PortListenerProcess(int port);

// The Windows session that process `pid` runs in, or this process when
// `pid` is nullopt; nullopt when it cannot be read (and outside Windows).
std::optional<std::uint32_t> ProcessSession(std::optional<std::uint32_t> pid = std::nullopt);

}  // namespace platform
