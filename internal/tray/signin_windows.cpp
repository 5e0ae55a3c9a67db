// Start at sign-in through the registry, one windowless agent per port in a
// session, and message boxes.
#include "tray/tray.hpp"

#include "keys/keys.hpp"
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

// `flags` with -key and -log made absolute: a start at sign-in runs in
// another folder.
cli::Flags absolutePaths(const cli::Flags& flags) {
  cli::Flags absolute = flags;
  if (!absolute.key.empty()) absolute.key = platform::FullPath(absolute.key);
  if (!absolute.log.empty()) absolute.log = platform::FullPath(absolute.log);
  return absolute;
}

// The attributes of what is at `path`; INVALID_FILE_ATTRIBUTES for nothing.
DWORD attributes(const std::string& path) {
  const auto w = platform::ToUtf16(path);
  return w ? GetFileAttributesW(w->c_str()) : INVALID_FILE_ATTRIBUTES;
}

bool fileExists(const std::string& path) {
  const DWORD attrs = attributes(path);
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// The folder of absolute `path`; empty for a drive's root.
std::string folderOf(const std::string& path) {
  const size_t cut = path.find_last_of("\\/");
  if (cut == std::string::npos || (cut == 2 && path[1] == ':')) return {};
  return path.substr(0, cut);
}

// A file the start opens, or makes, at `path`: its folder made as the
// start makes it; then, unless the file is missing from a folder that is
// there (the start makes it there), opened as the start opens it, which
// makes nothing where the folder is not one. What the start would say when
// either fails, under `what`.
template <class Open>
common::Error startFile(const std::string& path, const char* what, Open open) {
  const std::string dir = folderOf(path);
  if (!dir.empty()) {
    if (auto err = platform::MakeDirs(dir)) return common::Wrap(err, what);
  }
  const DWORD folder = dir.empty() ? FILE_ATTRIBUTE_DIRECTORY : attributes(dir);
  const bool inFolder = folder != INVALID_FILE_ATTRIBUTES && (folder & FILE_ATTRIBUTE_DIRECTORY);
  if (inFolder && attributes(path) == INVALID_FILE_ATTRIBUTES) return {};
  return open(path);
}

// What a start of the windowless agent with `flags` (made absolute, as the
// Run value has them) would refuse before it serves, in the order it
// checks, with the text it would show.
std::optional<Autostart> startRefusal(const cli::Flags& flags) {
  if (!flags.log.empty()) {
    auto err = startFile(flags.log, "log file", [](const std::string& p) {
      auto f = platform::AppendFile::Open(p);
      return f ? common::Error{} : common::Wrap(f.error(), "log file");
    });
    if (err) return Autostart{2, err.Text()};
  }
  std::string key = flags.key;
  if (key.empty()) {
    auto dir = keys::Dir();
    if (!dir) return Autostart{1, dir.error().Text()};
    key = *dir + "\\agent-key.pem";
  }
  auto err = startFile(key, "agent key", [](const std::string& p) {
    auto id = keys::LoadOrCreate(p);
    return id ? common::Error{} : common::Wrap(id.error(), "agent key");
  });
  if (err) return Autostart{flags.key.empty() ? 1 : 2, err.Text()};
  if (flags.port < 0 || flags.port > 65535) {
    // As the listener says it.
    return Autostart{2, "could not start the agent: listen tcp4: address " +
                            std::to_string(flags.port) + ": invalid port"};
  }
  return std::nullopt;
}

common::Error removeValue(const wchar_t* keyName, const std::string& what) {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, keyName, 0, KEY_SET_VALUE, &key);
  if (rc == ERROR_FILE_NOT_FOUND) return {};
  if (rc != ERROR_SUCCESS) return regError(rc, "open HKCU\\...\\" + what);
  rc = RegDeleteValueW(key, valueName().c_str());
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
    return regError(rc, "remove the value under " + what);
  }
  return {};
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

common::Error RemoveSignIn() {
  if (auto err = removeValue(kRunKey, "CurrentVersion\\Run")) return err;
  // Task Manager's switch goes with it: left behind, it would decide for a
  // Run value written later, and name a program that may be gone.
  return removeValue(kApprovedKey, "StartupApproved\\Run");
}

std::string TrayExeBeside() {
  auto exe = platform::ExePath();
  std::string path = exe ? *exe : std::string();
  const size_t cut = path.find_last_of("\\/");
  path.resize(cut == std::string::npos ? 0 : cut + 1);
  return path + std::string(kTrayExeName);
}

std::vector<std::string> RunArgs(const cli::Flags& flags) {
  return cli::FlagArgs(absolutePaths(flags));
}

Autostart SetSignInStart(bool on, const cli::Flags& flags, const std::string& trayExe) {
  if (!on) {
    if (auto err = RemoveSignIn()) {
      return {1, common::Wrap(err, "could not stop the start at sign-in").Text()};
    }
    return {0, "The agent no longer starts when you sign in."};
  }
  const auto failed = [](const common::Error& err) {
    return Autostart{1, common::Wrap(err, "could not set the agent to start at sign-in").Text()};
  };
  if (!fileExists(trayExe)) {
    return failed(common::Failure(trayExe + " is missing: it is what starts"));
  }
  const cli::Flags absolute = absolutePaths(flags);
  if (auto refused = startRefusal(absolute)) return *refused;
  auto command = RunCommand(trayExe, cli::FlagArgs(absolute));
  if (!command) return failed(command.error());
  if (auto err = WriteRunValue(*command)) return failed(err);
  if (!StartupApproved(ReadSignIn().approved)) {
    return {0,
            "The agent is set to start when you sign in, but that is switched off in Task Manager: "
            "switch it on again there (Startup apps, Tovrik agent, Enable)."};
  }
  return {0, "The agent starts in the notification area when you sign in: " + *command};
}

InstanceClaim::InstanceClaim(int port) : port_(port) {
  // Owned, not merely made: the owner's end releases it to a start that
  // waits.
  mutex_ = CreateMutexW(nullptr, TRUE, ClaimName(port).c_str());
  if (!mutex_) {
    owned_ = true;  // no claim to be had: run rather than not at all
    return;
  }
  if (GetLastError() != ERROR_ALREADY_EXISTS) {
    owned_ = true;
    return;
  }
  // Made by another start that waits for it, or left by an agent that
  // ended: free for us then.
  const DWORD w = WaitForSingleObject(mutex_, 0);
  owned_ = w == WAIT_OBJECT_0 || w == WAIT_ABANDONED;
}

InstanceClaim::~InstanceClaim() {
  if (!mutex_) return;
  if (owned_) ReleaseMutex(mutex_);
  CloseHandle(mutex_);
}

bool InstanceClaim::AwaitTurn(std::chrono::milliseconds limit) {
  if (owned_) return true;
  const std::wstring title = WindowTitle(port_);
  const std::wstring cls(kWindowClass);
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The holder's end (a Quit, a sign-out) gives the claim to us.
    const DWORD w = WaitForSingleObject(mutex_, 100);
    if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) {
      owned_ = true;
      return true;
    }
    if (HWND h = FindWindowW(cls.c_str(), title.c_str())) {
      // This process was started by the user, so it may hand the
      // foreground on: the running agent's notification may then show.
      DWORD pid = 0;
      GetWindowThreadProcessId(h, &pid);
      AllowSetForegroundWindow(pid);
      DWORD_PTR answer = 0;
      if (SendMessageTimeoutW(h, kShowMessage, 0, 0, SMTO_ABORTIFHUNG, 2000, &answer) &&
          answer == static_cast<DWORD_PTR>(kShowServing)) {
        return false;
      }
      // Stopping: its claim is ours once it has ended.
    }
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

void ShowMessage(const std::string& text, bool error) {
  const std::wstring w = platform::ToUtf16(text).value_or(L"?");
  MessageBoxW(nullptr, w.c_str(), L"Tovrik agent",
              MB_OK | MB_SETFOREGROUND | (error ? MB_ICONERROR : MB_ICONINFORMATION));
}

}  // namespace tray
