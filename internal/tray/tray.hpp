// The agent as part of Windows: its icon and menu in the notification area,
// its start at sign-in (the Run key, and Task Manager's switch for it), one
// windowless agent per port in a user's session, and message boxes. Built
// for Windows only; the decisions behind it are in rules.hpp.
#pragma once

#include "cli/cli.hpp"
#include "common/error.hpp"
#include "tray/rules.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tray {

// --- Start at sign-in ---------------------------------------------------------

// The Run value and Task Manager's switch for it, as the registry holds
// them now (absent when they cannot be read).
SignInFacts ReadSignIn();
// Writes the Run value (REG_SZ) / removes it (an absent one is no error).
common::Error WriteRunValue(const std::string& command);
common::Error RemoveRunValue();

// The path of tovrik-agent-tray.exe in the folder of the running program.
std::string TrayExeBeside();

// The arguments the Run value gives the agent for `flags`: cli::FlagArgs,
// with -key and -log made absolute (a start at sign-in runs in another
// folder).
std::vector<std::string> RunArgs(const cli::Flags& flags);

// What -autostart on|off does: writes the Run value that starts `trayExe`
// with `flags` (RunArgs), or removes it, and returns what to tell the user
// (naming Task Manager when its switch is off: the agent never turns that
// back on). Errors: `trayExe` missing, a command over 260 characters, the
// registry's own; each reads "could not ...: reason".
common::Result<std::string> SetSignInStart(bool on, const cli::Flags& flags,
                                           const std::string& trayExe);

// --- One windowless agent per port in a session ---------------------------------

// The message a second start posts to the running agent's window: show a
// notification that it runs.
inline constexpr unsigned kShowMessage = 0x8000 + 4;  // WM_APP + 4

// The claim of this session's windowless agent on a port, held for the
// life of the process (a named mutex in the session's namespace).
class InstanceClaim {
 public:
  explicit InstanceClaim(int port);
  ~InstanceClaim();
  InstanceClaim(const InstanceClaim&) = delete;
  InstanceClaim& operator=(const InstanceClaim&) = delete;
  // False when another windowless agent of this session holds the port.
  bool First() const { return first_; }

 private:
  void* mutex_ = nullptr;
  bool first_ = true;
};

// Asks the windowless agent on `port` of this session to show that it
// runs, waiting up to `limit` for its window (it makes it once it serves).
// True when it was asked.
bool AskRunningToShow(int port, std::chrono::milliseconds limit);

// --- Messages ----------------------------------------------------------------------

// A message box titled "Tovrik agent" with `text`, an error's or an
// information's icon; returns when the user closes it.
void ShowMessage(const std::string& text, bool error);

// --- The notification area -----------------------------------------------------------

struct UiConfig {
  std::string version;
  int port = 0;
  std::string exe;                   // this program, which the Run value starts
  std::vector<std::string> runArgs;  // and the flags it gives it
  std::string logFolder;             // "Open log folder"; empty: grayed
  // Called on the interface's thread: each posts to the agent and returns
  // at once. wantActivity's answer comes back through Ui::SetActivity.
  std::function<void()> quit;
  std::function<void()> sessionEnding;
  std::function<void()> wantActivity;
};

// The icon and its menu, run by a thread of its own with its own message
// loop and a hidden top-level window (which a second start finds, and to
// which Windows sends the end of the session). The icon is added again
// when Explorer restarts; an icon that cannot be added (no notification
// area yet) is tried again and never stops the agent. Log lines say whether
// it was added.
class Ui {
 public:
  explicit Ui(UiConfig cfg);
  // Removes the icon and ends the thread.
  ~Ui();
  Ui(const Ui&) = delete;
  Ui& operator=(const Ui&) = delete;

  // The answer to wantActivity. Any thread; never waits.
  void SetActivity(int relays, int pairings);
  // The agent has stopped and written its log: the end of the session,
  // held until now (at most 4 s), may go on. Any thread; never waits.
  void AgentStopped();

  struct state;

 private:
  std::unique_ptr<state> state_;
  std::thread thread_;
};

}  // namespace tray
