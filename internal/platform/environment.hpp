// What the program learns from the system it starts on: its arguments, the
// environment, the user's folders, the host's name and the path separator;
// and UTF-16 text for the Windows-only modules that hand text to the system.
// environment_posix.cpp and environment_windows.cpp are its two branches.
#pragma once

#include "common/error.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// True in the Windows build.
bool IsWindows();

// The program's arguments after its name, in UTF-8. On Windows they are
// read from the UTF-16 command line (argv, in the ANSI code page, is
// ignored); elsewhere argv's bytes are taken unchanged. Error: an argument
// that is not valid Unicode (Windows). Call once, from main.
common::Result<std::vector<std::string>> Arguments(int argc, char** argv);

// The environment variable `name` in UTF-8; nullopt when it is unset or
// empty.
std::optional<std::string> GetEnv(const char* name);

// The user's home directory, or the lookup's error.
common::Result<std::string> HomeDir();

// The home directory as a person writes it in a path shown to them:
// "~" or "%USERPROFILE%".
std::string HomeDirText();

// The machine's host name as the system reports it; empty when unavailable.
std::string HostName();

// The separator between path elements ('/' or '\\').
char PathSeparator();

// The user's folder for local application data (%LOCALAPPDATA%). An error
// outside Windows, which has no such folder.
common::Result<std::string> LocalAppDataDir();

// UTF-8 to UTF-16, nullopt for bytes that are not UTF-8; and back, an
// unpaired surrogate becoming U+FFFD. For the Windows-only modules that
// hand text to the system. Windows only.
std::optional<std::wstring> ToUtf16(std::string_view s);
std::string FromUtf16(std::wstring_view w);

}  // namespace platform
