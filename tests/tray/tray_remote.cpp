// What a person does to the windowless agent, done by a test under Wine:
//   tray-remote quit PORT   the menu's Quit, sent to the agent's hidden window
//   tray-remote signin PORT a click on the menu's "Start when I sign in"
//   tray-remote stopping PORT MS
//                           stands in for an agent on PORT that is stopping
//                           for MS milliseconds: holds its claim and its
//                           window, which answers a second start that it
//                           stops; prints "held" once it holds them
//   tray-remote taskbar     waits for Explorer's taskbar (its notification area)
//   tray-remote close PORT  WM_CLOSE to that window (taskkill without /F)
//   tray-remote dismiss     presses OK on the agent's message box; prints its text
//   tray-remote count       prints how many tovrik-agent-tray.exe processes run
// Each waits up to 20 s for its window; exit 1 when it never came.
#include "tray/rules.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

template <class F>
HWND waitFor(F find) {
  for (int i = 0; i < 200; ++i) {
    if (HWND w = find()) return w;
    Sleep(100);
  }
  return nullptr;
}

std::string utf8(const std::wstring& w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, s.data(), n, nullptr, nullptr);
  return s;
}

HWND agentWindow(int port) {
  const std::wstring cls(tray::kWindowClass), title = tray::WindowTitle(port);
  return waitFor([&] { return FindWindowW(cls.c_str(), title.c_str()); });
}

// `msg` posted to the agent's window.
int post(int port, UINT msg, WPARAM wp) {
  HWND w = agentWindow(port);
  if (!w) return 1;
  return PostMessageW(w, msg, wp, 0) ? 0 : 1;
}

// The menu's command `command`, as a click on its item sends it.
int click(int port, unsigned command) { return post(port, WM_COMMAND, MAKEWPARAM(command, 0)); }

LRESULT CALLBACK stoppingProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == tray::kShowMessage) return 0;  // stopping: not serving
  return DefWindowProcW(w, msg, wp, lp);
}

int stopping(int port, DWORD ms) {
  HANDLE claim = CreateMutexW(nullptr, TRUE, tray::ClaimName(port).c_str());
  if (!claim || GetLastError() == ERROR_ALREADY_EXISTS) return 1;
  const std::wstring cls(tray::kWindowClass), title = tray::WindowTitle(port);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = stoppingProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = cls.c_str();
  RegisterClassExW(&wc);
  HWND w = CreateWindowExW(WS_EX_TOOLWINDOW, cls.c_str(), title.c_str(), WS_POPUP, 0, 0, 0, 0,
                           nullptr, nullptr, wc.hInstance, nullptr);
  if (!w) return 1;
  std::fputs("held\n", stdout);
  std::fflush(stdout);
  // Answers what is sent to the window until the time is up.
  const ULONGLONG until = GetTickCount64() + ms;
  for (ULONGLONG now = GetTickCount64(); now < until; now = GetTickCount64()) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(until - now), QS_ALLINPUT);
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
  }
  DestroyWindow(w);
  ReleaseMutex(claim);
  CloseHandle(claim);
  return 0;
}

int dismiss() {
  // A message box is a dialog (#32770) with its caption; its text is the
  // static control 0xFFFF. The dialog may be found before its text is set,
  // and its thread may be slow to answer: each read is bounded, and tried
  // again until the text is there.
  std::wstring text;
  HWND box = waitFor([&]() -> HWND {
    HWND b = FindWindowW(L"#32770", L"Tovrik agent");
    HWND label = b ? GetDlgItem(b, 0xFFFF) : nullptr;
    if (!label) return nullptr;
    wchar_t buf[4096] = {};
    DWORD_PTR n = 0;
    if (!SendMessageTimeoutW(label, WM_GETTEXT, 4096, reinterpret_cast<LPARAM>(buf),
                             SMTO_ABORTIFHUNG, 2000, &n) ||
        n == 0) {
      return nullptr;
    }
    text.assign(buf, n);
    return b;
  });
  if (!box) return 1;
  std::fputs((utf8(text) + "\n").c_str(), stdout);
  std::fflush(stdout);
  return PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0) ? 0 : 1;
}

int count() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return 1;
  PROCESSENTRY32W p{};
  p.dwSize = sizeof p;
  int n = 0;
  const std::wstring want(tray::kTrayExeName.begin(), tray::kTrayExeName.end());
  for (BOOL more = Process32FirstW(snap, &p); more; more = Process32NextW(snap, &p)) {
    if (_wcsicmp(p.szExeFile, want.c_str()) == 0) ++n;
  }
  CloseHandle(snap);
  std::printf("%d\n", n);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "quit") == 0) {
    return click(std::atoi(argv[2]), tray::kCommandQuit);
  }
  if (argc == 3 && std::strcmp(argv[1], "signin") == 0) {
    return click(std::atoi(argv[2]), tray::kCommandSignIn);
  }
  if (argc == 4 && std::strcmp(argv[1], "stopping") == 0) {
    return stopping(std::atoi(argv[2]), static_cast<DWORD>(std::atoi(argv[3])));
  }
  if (argc == 3 && std::strcmp(argv[1], "close") == 0) return post(std::atoi(argv[2]), WM_CLOSE, 0);
  if (argc == 2 && std::strcmp(argv[1], "taskbar") == 0) {
    return waitFor([] { return FindWindowW(L"Shell_TrayWnd", nullptr); }) ? 0 : 1;
  }
  if (argc == 2 && std::strcmp(argv[1], "dismiss") == 0) return dismiss();
  if (argc == 2 && std::strcmp(argv[1], "count") == 0) return count();
  std::fputs("usage: tray-remote quit PORT | signin PORT | close PORT | stopping PORT MS | taskbar | dismiss | count\n", stderr);
  return 2;
}
