// The decisions of the agent in the notification area, kept apart from the
// Win32 calls that act on them (tray.hpp) so that they are tested as plain
// functions on every system: the command that starts the agent at sign-in,
// what Task Manager's switch and a moved folder mean for it, and the texts
// the user sees.
#pragma once

#include "common/error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tray {

// The file name of the windowless agent, beside tovrik-agent.exe.
inline constexpr std::string_view kTrayExeName = "tovrik-agent-tray.exe";
// The name of its value under HKCU\...\CurrentVersion\Run (and of Task
// Manager's switch for it under ...\Explorer\StartupApproved\Run).
inline constexpr std::string_view kRunValueName = "Tovrik agent";
// The longest command Windows runs from a Run value.
inline constexpr std::size_t kRunCommandLimit = 260;

// The hidden window of the agent on a port, which a second start and the
// tests find: its class and its title.
inline constexpr std::wstring_view kWindowClass = L"TovrikAgentTray";
std::wstring WindowTitle(int port);
// The name of the claim of the windowless agent on a port in a session (a
// named mutex in the session's namespace).
std::wstring ClaimName(int port);
// The commands of the menu, as WM_COMMAND carries them.
enum Command : unsigned { kCommandSignIn = 1, kCommandOpenLog = 2, kCommandQuit = 3 };
// The message a second start sends to the window: show a notification that
// the agent runs. The window answers kShowServing when it did, and 0 while
// the agent stops.
inline constexpr unsigned kShowMessage = 0x8000 + 4;  // WM_APP + 4
inline constexpr long kShowServing = 1;

// `arg` written so that Windows' command-line parsing (CommandLineToArgvW,
// the C runtime's) gives it back unchanged: as it is when it holds no space,
// tab or quote, else in quotes with quotes and the backslashes before them
// escaped.
std::string QuoteArgument(std::string_view arg);

// The command of the Run value: the program `exe` in quotes, then `args`.
// Error: the command is longer than the 260 characters Windows runs (the
// message says how long it is and what to do).
common::Result<std::string> RunCommand(std::string_view exe, const std::vector<std::string>& args);

// The program a Run value's command starts: its first argument, unquoted.
std::string CommandProgram(std::string_view command);

// Whether two paths name the same file as Windows compares names: letters
// in either case, "/" and "\" alike.
bool SamePath(std::string_view a, std::string_view b);

// Whether Task Manager lets the Run value start: its StartupApproved value
// absent or empty, or its first byte even (02, 06). Its low bit is the
// switch: an odd first byte (03, 07) is turned off.
bool StartupApproved(const std::optional<std::vector<std::uint8_t>>& approved);

// What the registry says about starting at sign-in.
struct SignInFacts {
  std::optional<std::string> command;                  // the Run value
  std::optional<std::vector<std::uint8_t>> approved;   // Task Manager's value
};

enum class SignIn {
  kOff,             // no Run value
  kOn,              // a Run value for this agent, and Task Manager lets it run
  kOffInTaskManager,// a Run value for this agent that Task Manager switched off
  kOtherProgram,    // a Run value for a program elsewhere (the folder moved)
};
// The state for the agent at `exe`.
SignIn SignInOf(const SignInFacts& facts, std::string_view exe);

// Whether the menu shows "Start when I sign in" ticked: a Run value for
// this agent is there, whatever Task Manager's switch says (the note below
// it says when that is off), so that unticking always removes it.
bool SignInTicked(SignIn state);

// What a click on "Start when I sign in" does in each state. Removing takes
// Task Manager's value too; writing never turns its switch back on: that is
// the user's to do there.
enum class Tick { kWrite, kRemove };
Tick TickAction(SignIn state);

// The grayed line the menu shows under the check item; empty for none.
std::string SignInNote(SignIn state);

// What the menu says is under way: "2 phones connected", "Pairing with a
// phone", "No phone connected", ...
std::string ActivityText(int relays, int pairings);

// The icon's tooltip: the version and the port.
std::string Tooltip(std::string_view version, int port);

// The sentence after "could not start the agent: ..." when the program
// listening on `port` runs in another Windows session than ours (another
// user signed in on this computer); empty when it does not, or when either
// session is unknown.
std::string OtherSessionHint(int port, std::optional<std::uint32_t> ownerSession,
                             std::optional<std::uint32_t> ourSession);

// A notification: its title and text.
struct Notice {
  std::string title;
  std::string text;
};
// Shown by the running agent when the user starts it again.
Notice AlreadyRunning();
// Shown when ticking wrote the Run value but Task Manager's switch is off.
Notice TaskManagerNotice();
Notice CommandTooLongNotice(const std::string& why);

}  // namespace tray
