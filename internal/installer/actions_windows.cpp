// The installer's custom actions, a DLL in the MSI that Windows Installer
// calls (all immediate, in the user's own context):
//   FindInstalledVersion  the newest installed version of the product, for
//                         the message that refuses a downgrade
//   Prepare               before anything changes: closes the windowless
//                         agents running from the install folder (as their
//                         menu's Quit does) and notes how to start them
//                         again and what the start at sign-in is
//   Finish                after a successful install: writes back what the
//                         old version's removal took of the start at
//                         sign-in (AUTOSTART=1 turns it on) and starts the
//                         closed agents again from the installed exe
//   RestartAfterFailure   after a failed install, once Windows Installer
//                         has rolled back: starts the closed agents again
//                         from where they ran
//   RemoveSignIn          after an uninstall: removes the Run value and
//                         Task Manager's switch for it
// The decisions are in rules.hpp; this file only reads and acts.
#include "installer/rules.hpp"
#include "tray/rules.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <msi.h>
#include <msiquery.h>
#include <shellapi.h>
#include <winternl.h>

#include <memory>
#include <string>
#include <vector>

#define ACTION extern "C" __declspec(dllexport) UINT __stdcall

namespace {

using installer::Restart;
using installer::SignInValues;

// Properties that carry what Prepare found to the actions after it.
constexpr const wchar_t* kRestartsProperty = L"TOVRIK_RESTARTS";
constexpr const wchar_t* kSignInProperty = L"TOVRIK_SIGNIN";
constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kApprovedKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
// How long a closed agent may take to end: it stops within 1 s of Quit.
constexpr DWORD kStopWait = 10000;  // ms

std::wstring wide(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string utf8(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string s(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

// --- Windows Installer -----------------------------------------------------------

std::string property(MSIHANDLE h, const wchar_t* name) {
  DWORD n = 0;
  wchar_t none[1] = L"";
  if (MsiGetPropertyW(h, name, none, &n) != ERROR_MORE_DATA) return {};
  std::wstring w(++n, L'\0');
  if (MsiGetPropertyW(h, name, w.data(), &n) != ERROR_SUCCESS) return {};
  w.resize(n);
  return utf8(w);
}

void setProperty(MSIHANDLE h, const wchar_t* name, const std::string& value) {
  MsiSetPropertyW(h, name, wide(value).c_str());
}

// A line in the log (msiexec /l*v).
void log(MSIHANDLE h, const std::string& text) {
  PMSIHANDLE rec = MsiCreateRecord(1);
  const std::wstring w = wide("Tovrik agent: " + text);
  MsiRecordSetStringW(rec, 0, w.c_str());
  MsiProcessMessage(h, INSTALLMESSAGE_INFO, rec);
}

std::string installFolder(MSIHANDLE h) { return property(h, L"INSTALLFOLDER"); }

std::string trayExeIn(const std::string& folder) {
  std::string f = folder;
  if (!f.empty() && f.back() != '\\') f += '\\';
  return f + std::string(tray::kTrayExeName);
}

// --- The running agents ------------------------------------------------------------

// What a process holds about itself in its parameters block: its working
// folder and its command line (the layout of RTL_USER_PROCESS_PARAMETERS
// on x64, which winternl.h leaves partly unnamed).
struct processParameters {
  BYTE reserved[0x38];
  UNICODE_STRING currentDirectory;
  HANDLE currentDirectoryHandle;
  UNICODE_STRING dllPath;
  UNICODE_STRING imagePathName;
  UNICODE_STRING commandLine;
};
static_assert(offsetof(processParameters, commandLine) == 0x70);

std::wstring readString(HANDLE p, const UNICODE_STRING& s) {
  std::wstring w(s.Length / sizeof(wchar_t), L'\0');
  SIZE_T got = 0;
  if (w.empty() || !ReadProcessMemory(p, s.Buffer, w.data(), s.Length, &got) || got != s.Length) {
    return {};
  }
  return w;
}

// The working folder and arguments of process `p`; nullopt when they
// cannot be read.
std::optional<Restart> restartOf(HANDLE p) {
  PROCESS_BASIC_INFORMATION info{};
  if (NtQueryInformationProcess(p, ProcessBasicInformation, &info, sizeof info, nullptr) != 0) {
    return std::nullopt;
  }
  PEB peb{};
  processParameters params{};
  if (!ReadProcessMemory(p, info.PebBaseAddress, &peb, sizeof peb, nullptr) ||
      !ReadProcessMemory(p, peb.ProcessParameters, &params, sizeof params, nullptr)) {
    return std::nullopt;
  }
  const std::wstring cmd = readString(p, params.commandLine);
  if (cmd.empty()) return std::nullopt;
  Restart r;
  r.directory = utf8(readString(p, params.currentDirectory));
  int argc = 0;
  std::unique_ptr<LPWSTR, decltype(&LocalFree)> argv(CommandLineToArgvW(cmd.c_str(), &argc),
                                                       &LocalFree);
  if (!argv) return std::nullopt;
  for (int i = 1; i < argc; ++i) r.args.push_back(utf8(argv.get()[i]));
  return r;
}

std::vector<HWND> agentWindows() {
  std::vector<HWND> found;
  EnumWindows(
      [](HWND w, LPARAM out) -> BOOL {
        wchar_t cls[64] = {};
        GetClassNameW(w, cls, 64);
        if (std::wstring_view(cls) == tray::kWindowClass) {
          reinterpret_cast<std::vector<HWND>*>(out)->push_back(w);
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

std::string exeOf(HANDLE p) {
  wchar_t path[MAX_PATH * 4];
  DWORD n = MAX_PATH * 4;
  return QueryFullProcessImageNameW(p, 0, path, &n) ? utf8({path, n}) : std::string{};
}

// Closes every windowless agent of this session that runs from `folder`,
// as its Quit does, and waits for each to end. Returns how to start them
// again.
std::vector<Restart> closeAgents(MSIHANDLE h, const std::string& folder) {
  std::vector<Restart> closed;
  for (HWND w : agentWindows()) {
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    HANDLE p = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_INFORMATION |
                               PROCESS_VM_READ, FALSE, pid);
    if (!p) continue;
    const std::string exe = exeOf(p);
    if (!installer::ClosesAgent(exe, folder)) {
      log(h, "leaving the agent from " + exe + " running");
      CloseHandle(p);
      continue;
    }
    auto restart = restartOf(p);
    PostMessageW(w, WM_COMMAND, MAKEWPARAM(tray::kCommandQuit, 0), 0);
    if (WaitForSingleObject(p, kStopWait) != WAIT_OBJECT_0) {
      // It stops within a second of Quit: one that has not after ten is
      // hung, and its files must still be replaced.
      log(h, "the agent (process " + std::to_string(pid) + ") did not stop: ending it");
      TerminateProcess(p, 1);
      WaitForSingleObject(p, kStopWait);
    }
    CloseHandle(p);
    log(h, "closed the agent (process " + std::to_string(pid) + ")");
    if (restart) closed.push_back(std::move(*restart));
  }
  return closed;
}

void start(MSIHANDLE h, const std::string& exe, const Restart& r) {
  std::wstring cmd = wide(installer::RestartCommand(exe, r));
  const std::wstring app = wide(exe), dir = wide(r.directory);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // Out of the installer's job, where Windows lets it: the agent outlives
  // the install.
  BOOL ok = FALSE;
  for (DWORD flags : {DWORD{CREATE_BREAKAWAY_FROM_JOB}, DWORD{0}}) {
    ok = CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, flags, nullptr,
                        dir.empty() ? nullptr : dir.c_str(), &si, &pi);
    if (ok) break;
  }
  if (!ok) {
    log(h, "could not start " + exe + ": error " + std::to_string(GetLastError()));
    return;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  log(h, "started " + utf8(cmd));
}

// --- The start at sign-in --------------------------------------------------------------

std::optional<std::vector<BYTE>> readValue(const wchar_t* key, DWORD flags) {
  const std::wstring name = wide(tray::kRunValueName);
  DWORD size = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, key, name.c_str(), flags, nullptr, nullptr, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::vector<BYTE> data(size);
  if (RegGetValueW(HKEY_CURRENT_USER, key, name.c_str(), flags, nullptr, data.data(), &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  data.resize(size);
  return data;
}

SignInValues readSignIn() {
  SignInValues v;
  if (auto sz = readValue(kRunKey, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND)) {
    std::wstring_view w(reinterpret_cast<const wchar_t*>(sz->data()), sz->size() / sizeof(wchar_t));
    while (!w.empty() && w.back() == L'\0') w.remove_suffix(1);
    v.command = utf8(w);
  }
  v.approved = readValue(kApprovedKey, RRF_RT_REG_BINARY);
  return v;
}

void writeSignIn(MSIHANDLE h, const SignInValues& v) {
  const std::wstring name = wide(tray::kRunValueName);
  if (v.command) {
    const std::wstring w = wide(*v.command);
    const LONG rc = RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, name.c_str(), REG_SZ, w.c_str(),
                                    static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
    log(h, "start at sign-in: " + *v.command + (rc == ERROR_SUCCESS ? "" : " (not written)"));
  }
  if (v.approved) {
    RegSetKeyValueW(HKEY_CURRENT_USER, kApprovedKey, name.c_str(), REG_BINARY, v.approved->data(),
                    static_cast<DWORD>(v.approved->size()));
    log(h, "kept Task Manager's switch for the start at sign-in");
  }
}

}  // namespace

ACTION FindInstalledVersion(MSIHANDLE h) {
  std::vector<std::string> versions;
  const std::wstring upgradeCode = wide(property(h, L"UpgradeCode"));
  wchar_t code[39];
  for (DWORD i = 0; MsiEnumRelatedProductsW(upgradeCode.c_str(), 0, i, code) == ERROR_SUCCESS; ++i) {
    wchar_t v[64];
    DWORD n = 64;
    if (MsiGetProductInfoW(code, L"VersionString", v, &n) == ERROR_SUCCESS) {
      versions.push_back(utf8({v, n}));
    }
  }
  const std::string newest = installer::NewestVersion(versions);
  if (!newest.empty()) {
    setProperty(h, L"TOVRIK_INSTALLED_VERSION", newest);
    log(h, "installed: " + newest);
  }
  return ERROR_SUCCESS;
}

ACTION Prepare(MSIHANDLE h) {
  const std::string folder = installFolder(h);
  const auto closed = closeAgents(h, folder);
  if (property(h, L"REMOVE") != "ALL") {
    setProperty(h, kRestartsProperty, installer::EncodeRestarts(closed));
    setProperty(h, kSignInProperty, installer::EncodeSignIn(readSignIn()));
  }
  return ERROR_SUCCESS;
}

ACTION Finish(MSIHANDLE h) {
  const std::string folder = installFolder(h);
  const SignInValues before = installer::DecodeSignIn(property(h, kSignInProperty));
  SignInValues put = installer::SignInToRestore(before, readSignIn());
  if (property(h, L"AUTOSTART") == "1") {
    // Asked for by an administrator: the installed agent, with no flags.
    put.command = installer::RestartCommand(trayExeIn(folder), {});
  }
  writeSignIn(h, put);
  for (const auto& r : installer::DecodeRestarts(property(h, kRestartsProperty))) {
    start(h, trayExeIn(folder), r);
  }
  return ERROR_SUCCESS;
}

ACTION RestartAfterFailure(MSIHANDLE h) {
  // The rollback has put the old files back: the agents start from there.
  const std::string folder = installFolder(h);
  for (const auto& r : installer::DecodeRestarts(property(h, kRestartsProperty))) {
    start(h, trayExeIn(folder), r);
  }
  const SignInValues before = installer::DecodeSignIn(property(h, kSignInProperty));
  writeSignIn(h, installer::SignInToRestore(before, readSignIn()));
  return ERROR_SUCCESS;
}

ACTION RemoveSignIn(MSIHANDLE h) {
  const SignInValues v = readSignIn();
  if (!installer::RemovesSignIn(v, installFolder(h))) {
    if (v.command) log(h, "leaving the start at sign-in of another copy: " + *v.command);
    return ERROR_SUCCESS;
  }
  const std::wstring name = wide(tray::kRunValueName);
  RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, name.c_str());
  RegDeleteKeyValueW(HKEY_CURRENT_USER, kApprovedKey, name.c_str());
  log(h, "removed the start at sign-in");
  return ERROR_SUCCESS;
}
