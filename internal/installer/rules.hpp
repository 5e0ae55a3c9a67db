// The decisions of the installer's custom actions, kept apart from the
// Windows Installer and Win32 calls that act on them (actions_windows.cpp)
// so that they are tested as plain functions on every system: which
// installed version is newest, which running agents an install closes and
// how it starts them again, and what it writes back of the start at
// sign-in that an upgrade's removal of the old version took.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace installer {

// A version as Windows Installer compares a product's: its first three
// dot-separated numbers (major 0-255, minor 0-255, build 0-65535), the
// missing ones 0. Nullopt for anything else ("1.2", "1.2.3" and "1.2.3.4"
// are versions; "1.x", "", "1..2", "256.0.0" are not).
std::optional<std::vector<int>> ParseVersion(std::string_view text);

// <0, 0 or >0 as `a` is older than, the same as, or newer than `b`, by
// ParseVersion. Nullopt when either is not a version.
std::optional<int> CompareVersions(std::string_view a, std::string_view b);

// The newest of `versions` (those that are versions at all); empty when
// none is.
std::string NewestVersion(const std::vector<std::string>& versions);

// Whether an install into `installFolder` closes the windowless agent
// running from `exe`: only one of the files it replaces or removes. An
// agent started from an unpacked zip elsewhere keeps running.
bool ClosesAgent(std::string_view exe, std::string_view installFolder);

// A windowless agent an install closed, to start again when it is done.
struct Restart {
  std::string directory;          // its working folder
  std::vector<std::string> args;  // its arguments, without the program
};

// The command line that starts `trayExe` with the arguments of `r`
// (quoted as Windows' parsing reads them back).
std::string RestartCommand(std::string_view trayExe, const Restart& r);

// The restarts as one property value of Windows Installer and back: a
// line for the folder, then one line per argument, then an empty line;
// a line feed or carriage return (which no path and no flag the agent
// takes holds) is dropped from a value. Decode gives what Encode was
// given; anything malformed at its end is ignored.
std::string EncodeRestarts(const std::vector<Restart>& restarts);
std::vector<Restart> DecodeRestarts(std::string_view text);

// The start at sign-in as the registry holds it: the Run value's command
// and Task Manager's StartupApproved bytes, absent or present.
struct SignInValues {
  std::optional<std::string> command;
  std::optional<std::vector<std::uint8_t>> approved;
  bool operator==(const SignInValues&) const = default;
};
// As one property value and back (the command, a tab, the bytes in hex;
// "-" for an absent one). Decode of a malformed text gives both absent.
std::string EncodeSignIn(const SignInValues& v);
SignInValues DecodeSignIn(std::string_view text);

// What an upgrade writes back after the old version's removal: each value
// that was there `before` it and is gone `after` it, as it was (on stays
// on, off in Task Manager stays off); a value still there, or never there,
// is left alone (nullopt).
SignInValues SignInToRestore(const SignInValues& before, const SignInValues& after);

// Whether uninstalling from `installFolder` removes the start at sign-in:
// when its Run value starts a program in that folder, or when only Task
// Manager's switch is left of it. A Run value that starts an agent
// elsewhere (an unpacked zip) stays, and its switch with it.
bool RemovesSignIn(const SignInValues& v, std::string_view installFolder);

}  // namespace installer
