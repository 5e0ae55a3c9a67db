// Test helper: starts the agent under test. That is the Linux binary built
// beside the tests or, when the environment names the Windows exe in
// TOVRIK_AGENT_EXE (ctest's *_windows tests do), that exe under Wine through
// scripts/wine-run.sh. Linux only.
//
// Under Wine every agent runs in a Wine prefix the test names (made on first
// use, kept between starts so the key file stays), and the prefix's
// wineserver must be started in the namespace the agent should live in:
// give each namespace its own prefix.
#pragma once

#include "support/child.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace testing_child {

// True when the agent under test is the Windows exe.
inline bool AgentIsWindows() {
  const char* exe = std::getenv("TOVRIK_AGENT_EXE");
  return exe && *exe;
}

// Names the agent under test in test output ("linux" or "windows").
inline const char* AgentPlatform() { return AgentIsWindows() ? "windows" : "linux"; }

// A path as the agent must be given it: under Wine, a Linux path is reached
// through drive Z:.
inline std::string AgentPath(const std::filesystem::path& p) {
  return AgentIsWindows() ? "Z:" + p.string() : p.string();
}

// The agent's output with Windows line ends (a console program's text
// output ends lines with CR LF there) turned into line feeds.
inline std::string AgentText(std::string s) {
  if (!AgentIsWindows()) return s;
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
  }
  return out;
}

// The whole content of the file `p`; empty when it cannot be read.
inline std::string FileText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the Windows exe logs once under Wine, whose TCP table names no
// process for any connection: it cannot tell which user connects, and says
// so (README, "Only the user who runs the agent").
inline constexpr const char* kNoOwnersLog =
    "[WARN] server: this system does not say which process holds a connection";

// What the agent started as root (as the tests start it) warns at start:
// only root's programs may use it (README, "Only the user who runs the
// agent").
inline constexpr const char* kElevatedWarning = "[WARN] agent: this agent runs ";

// The agent's standard error without those lines (the exe under Wine writes
// the first at its first connection), for the tests that expect nothing
// else there.
inline std::string WithoutAccountNotes(const std::string& err) {
  std::string out;
  std::size_t from = 0;
  while (from < err.size()) {
    std::size_t end = err.find('\n', from);
    end = end == std::string::npos ? err.size() : end + 1;
    const std::string line = err.substr(from, end - from);
    const bool noOwners = AgentIsWindows() && line.find(kNoOwnersLog) != std::string::npos;
    if (!noOwners && line.find(kElevatedWarning) == std::string::npos) out += line;
    from = end;
  }
  return out;
}

// Where the agent keeps its key file by default: $HOME/.tovrik on Linux,
// %USERPROFILE%\.tovrik in the Wine prefix for the Windows exe.
inline std::filesystem::path AgentDefaultKeyDir(const std::filesystem::path& home,
                                                const std::filesystem::path& winePrefix) {
  if (!AgentIsWindows()) return home / ".tovrik";
  const passwd* pw = ::getpwuid(::getuid());
  return winePrefix / "drive_c" / "users" / (pw ? pw->pw_name : "root") / ".tovrik";
}

// Starts the agent with `args` and `env` (on top of this process's), inside
// network namespace `ns` when it is not empty. `winePrefix` is used only for
// the Windows exe.
inline std::unique_ptr<Child> StartAgentProcess(const std::vector<std::string>& args,
                                                std::map<std::string, std::string> env,
                                                const std::string& ns = {},
                                                const std::filesystem::path& winePrefix = {}) {
  std::vector<std::string> cmd;
  if (AgentIsWindows()) {
    env["WINEPREFIX"] = winePrefix.string();
    cmd = {TOVRIK_WINE_RUN, std::getenv("TOVRIK_AGENT_EXE")};
  } else {
    cmd = {TOVRIK_AGENT_BIN};
  }
  cmd.insert(cmd.end(), args.begin(), args.end());
  std::string program = cmd.front();
  cmd.erase(cmd.begin());
  if (!ns.empty()) {
    cmd.insert(cmd.begin(), {"netns", "exec", ns, program});
    program = "/usr/sbin/ip";
  }
  return std::make_unique<Child>(program, cmd, env);
}

// Ends the wineserver of `winePrefix` (and with it anything still running
// there); nothing for the Linux binary. Call before removing the prefix.
inline void EndWinePrefix(const std::filesystem::path& winePrefix) {
  if (!AgentIsWindows() || !std::filesystem::exists(winePrefix)) return;
  const std::string cmd = "WINEPREFIX='" + winePrefix.string() + "' wineserver -k >/dev/null 2>&1";
  (void)std::system(cmd.c_str());
}

}  // namespace testing_child
