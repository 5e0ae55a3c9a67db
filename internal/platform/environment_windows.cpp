// Windows branch of environment.hpp: the UTF-16 command line and
// environment, the user's known folders, the computer's DNS host name.
#include "platform/environment.hpp"
#include "platform/windows_shared.hpp"

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <memory>

namespace platform {

using windows_shared::Widen;
using windows_shared::WidenForDisplay;
using windows_shared::Narrow;
using windows_shared::WinError;

bool IsWindows() { return true; }

common::Result<std::vector<std::string>> Arguments(int, char**) {
  int n = 0;
  LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!wargv) return WinError(GetLastError(), "read", "the command line");
  std::unique_ptr<LPWSTR, decltype(&LocalFree)> owner(wargv, &LocalFree);
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i) {
    auto arg = Narrow(wargv[i], true);
    if (!arg) {
      return common::Failure("argument " + std::to_string(i) + " is not valid Unicode: " +
                             Narrow(wargv[i]));
    }
    out.push_back(std::move(*arg));
  }
  return out;
}

std::optional<std::string> GetEnv(const char* name) {
  const std::wstring wname = WidenForDisplay(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  if (n == 0 || n >= value.size()) return std::nullopt;  // unset, or changed meanwhile
  value.resize(n);
  return Narrow(value.c_str());
}

namespace {

// A folder of the user's as Windows knows it, else as the environment
// variable `env` names it; `missing` when neither says.
common::Result<std::string> knownFolder(REFKNOWNFOLDERID id, const char* env, const char* missing) {
  PWSTR path = nullptr;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path)) && path) {
    auto s = Narrow(path, true);
    CoTaskMemFree(path);
    if (s && !s->empty()) return *s;
  }
  if (auto v = GetEnv(env)) return *v;
  return common::Failure(missing);
}

}  // namespace

common::Result<std::string> HomeDir() {
  return knownFolder(FOLDERID_Profile, "USERPROFILE", "%userprofile% is not defined");
}

std::string HomeDirText() { return "%USERPROFILE%"; }

std::string HostName() {
  wchar_t buf[256];
  DWORD n = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return {};
  return Narrow(buf);
}

char PathSeparator() { return '\\'; }

common::Result<std::string> LocalAppDataDir() {
  return knownFolder(FOLDERID_LocalAppData, "LOCALAPPDATA", "%localappdata% is not defined");
}

std::optional<std::wstring> ToUtf16(std::string_view s) { return Widen(s); }

std::string FromUtf16(std::wstring_view w) { return Narrow(w, false).value_or(""); }

}  // namespace platform
