// Start at sign-in through the registry, one windowless agent per port in a
// session, and message boxes.
#include "tray/tray.hpp"

#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/processes.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <boost/system/error_code.hpp>

namespace tray {
namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// Task Manager's switches for the Run values, by the same names.
constexpr const wchar_t* kApprovedKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

std::wstring valueName() {
  return platform::ToUtf16(kRunValueName).value_or(L"");
}

// A failed registry call: Windows' own message for `rc`, in UTF-8.
common::Error regError(LONG rc, const std::string& what) {
  const boost::system::error_code ec(static_cast<int>(rc), boost::system::system_category());
  return common::Error{ec, what + ": " + ec.message()};
}

// The bytes of value `name` under HKCU\`key`, of one of the types `flags`
// allows (RRF_RT_...); nullopt when absent or unreadable.
std::optional<std::vector<std::uint8_t>> readValue(const wchar_t* key, const std::wstring& name,
                                                   DWORD flags) {
  DWORD size = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, key, name.c_str(), flags, nullptr, nullptr, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> data(size);
  if (RegGetValueW(HKEY_CURRENT_USER, key, name.c_str(), flags, nullptr, data.data(), &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  data.resize(size);
  return data;
}

bool fileExists(const std::string& path) {
  const auto w = platform::ToUtf16(path);
  if (!w) return false;
  const DWORD attrs = GetFileAttributesW(w->c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

SignInFacts ReadSignIn() {
  SignInFacts f;
  if (auto sz = readValue(kRunKey, valueName(), RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND)) {
    // UTF-16 with its terminating null.
    std::wstring_view w(reinterpret_cast<const wchar_t*>(sz->data()), sz->size() / sizeof(wchar_t));
    while (!w.empty() && w.back() == L'\0') w.remove_suffix(1);
    f.command = platform::FromUtf16(w);
  }
  f.approved = readValue(kApprovedKey, valueName(), RRF_RT_REG_BINARY);
  return f;
}

common::Error WriteRunValue(const std::string& command) {
  const auto w = platform::ToUtf16(command);
  if (!w) return common::Failure("the command is not valid UTF-8");
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                            nullptr);
  if (rc != ERROR_SUCCESS) return regError(rc, "open HKCU\\...\\CurrentVersion\\Run");
  rc = RegSetValueExW(key, valueName().c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(w->c_str()),
                      static_cast<DWORD>((w->size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return regError(rc, "write the Run value");
  return {};
}

common::Error RemoveRunValue() {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key);
  if (rc == ERROR_FILE_NOT_FOUND) return {};
  if (rc != ERROR_SUCCESS) return regError(rc, "open HKCU\\...\\CurrentVersion\\Run");
  rc = RegDeleteValueW(key, valueName().c_str());
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return regError(rc, "remove the Run value");
  return {};
}

std::string TrayExeBeside() {
  auto exe = platform::ExePath();
  std::string path = exe ? *exe : std::string();
  const size_t cut = path.find_last_of("\\/");
  path.resize(cut == std::string::npos ? 0 : cut + 1);
  return path + std::string(kTrayExeName);
}

std::vector<std::string> RunArgs(const cli::Flags& flags) {
  cli::Flags absolute = flags;
  if (!absolute.key.empty()) absolute.key = platform::FullPath(absolute.key);
  if (!absolute.log.empty()) absolute.log = platform::FullPath(absolute.log);
  return cli::FlagArgs(absolute);
}

common::Result<std::string> SetSignInStart(bool on, const cli::Flags& flags,
                                           const std::string& trayExe) {
  if (!on) {
    if (auto err = RemoveRunValue()) return common::Wrap(err, "could not stop the start at sign-in");
    return std::string("The agent no longer starts when you sign in.");
  }
  if (!fileExists(trayExe)) {
    return common::Failure("could not set the agent to start at sign-in: " + trayExe +
                           " is missing: it is what starts");
  }
  auto command = RunCommand(trayExe, RunArgs(flags));
  if (!command) return common::Wrap(command.error(), "could not set the agent to start at sign-in");
  if (auto err = WriteRunValue(*command)) {
    return common::Wrap(err, "could not set the agent to start at sign-in");
  }
  if (!StartupApproved(ReadSignIn().approved)) {
    return std::string(
        "The agent is set to start when you sign in, but that is switched off in Task Manager: "
        "switch it on again there (Startup apps, Tovrik agent, Enable).");
  }
  return "The agent starts in the notification area when you sign in: " + *command;
}

InstanceClaim::InstanceClaim(int port) {
  // "Local\": this session's namespace, so every signed-in user (and each
  // session of one user) has a claim of their own.
  const std::wstring name = L"Local\\TovrikAgentTray-" + std::to_wstring(port);
  mutex_ = CreateMutexW(nullptr, FALSE, name.c_str());
  first_ = !(mutex_ && GetLastError() == ERROR_ALREADY_EXISTS);
}

InstanceClaim::~InstanceClaim() {
  if (mutex_) CloseHandle(mutex_);
}

bool AskRunningToShow(int port, std::chrono::milliseconds limit) {
  const std::wstring title = WindowTitle(port);
  const std::wstring cls(kWindowClass);
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (HWND w = FindWindowW(cls.c_str(), title.c_str())) {
      // This process was started by the user, so it may hand the
      // foreground on: the running agent's notification may then show.
      DWORD pid = 0;
      GetWindowThreadProcessId(w, &pid);
      AllowSetForegroundWindow(pid);
      return PostMessageW(w, kShowMessage, 0, 0) != 0;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    Sleep(100);
  }
}

void ShowMessage(const std::string& text, bool error) {
  const std::wstring w = platform::ToUtf16(text).value_or(L"?");
  MessageBoxW(nullptr, w.c_str(), L"Tovrik agent",
              MB_OK | MB_SETFOREGROUND | (error ? MB_ICONERROR : MB_ICONINFORMATION));
}

}  // namespace tray
