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
// Writes the Run value (REG_SZ).
common::Error WriteRunValue(const std::string& command);
// Removes the Run value and Task Manager's value of the same name, so that
// nothing of the start at sign-in is left whatever its switch said (absent
// ones are no error).
common::Error RemoveSignIn();

// The path of tovrik-agent-tray.exe in the folder of the running program.
std::string TrayExeBeside();

// The arguments the Run value gives the agent for `flags`: cli::FlagArgs,
// with -key and -log made absolute (a start at sign-in runs in another
// folder).
std::vector<std::string> RunArgs(const cli::Flags& flags);

// What -autostart did: the exit status and what to tell the user.
struct Autostart {
  int status = 0;  // 0; 2 for a flag value no start can take; 1 otherwise
  std::string text;
};

// What -autostart on|off does. On: checks what a start with `flags` will
// need (the port in range, the key file readable or its folder makeable,
// the -log file likewise; folders it makes are the start's own) and
// refuses with the message that start would give, writing nothing; else
// writes the Run value that starts `trayExe` with `flags` (RunArgs) and
// says so (naming Task Manager when its switch is off: the agent never
// turns that back on). Off: RemoveSignIn. Other failures: `trayExe`
// missing, a command over 260 characters, the registry's own; each reads
// "could not ...: reason".
Autostart SetSignInStart(bool on, const cli::Flags& flags, const std::string& trayExe);

// --- One windowless agent per port in a session ---------------------------------

// The claim of this session's windowless agent on a port, held for the
// life of the process: a named mutex in the session's namespace, owned by
// the thread that claimed it (which must be the one that destroys it).
class InstanceClaim {
 public:
  explicit InstanceClaim(int port);
  ~InstanceClaim();
  InstanceClaim(const InstanceClaim&) = delete;
  InstanceClaim& operator=(const InstanceClaim&) = delete;
  // False when another windowless agent of this session holds the port.
  bool First() const { return owned_; }

  // For a start that is not First: waits up to `limit` until either the
  // agent holding the claim answers that it serves (it shows that it
  // runs; false: this start is not needed) or it has ended and the claim
  // is ours (true: start). An agent that is starting or stopping is waited
  // for. False when `limit` passed.
  bool AwaitTurn(std::chrono::milliseconds limit);

 private:
  int port_;
  void* mutex_ = nullptr;
  bool owned_ = false;
};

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
  // Returns once the hidden window exists (or could not be made; at most
  // 10 s), so that whoever reaches the agent once it serves finds it:
  // Windows at the end of the session, a second start.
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
