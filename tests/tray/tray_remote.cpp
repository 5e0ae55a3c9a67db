// What a person does to the windowless agent, done by a test under Wine:
//   tray-remote quit PORT   the menu's Quit, sent to the agent's hidden window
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

int post(int port, UINT msg, WPARAM wp) {
  const std::wstring cls(tray::kWindowClass), title = tray::WindowTitle(port);
  HWND w = waitFor([&] { return FindWindowW(cls.c_str(), title.c_str()); });
  if (!w) return 1;
  return PostMessageW(w, msg, wp, 0) ? 0 : 1;
}

int dismiss() {
  // A message box is a dialog (#32770) with its caption; its text is the
  // static control 0xFFFF.
  HWND box = waitFor([] { return FindWindowW(L"#32770", L"Tovrik agent"); });
  if (!box) return 1;
  wchar_t text[4096] = {};
  GetDlgItemTextW(box, 0xFFFF, text, 4096);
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
    return post(std::atoi(argv[2]), WM_COMMAND, MAKEWPARAM(tray::kCommandQuit, 0));
  }
  if (argc == 3 && std::strcmp(argv[1], "close") == 0) return post(std::atoi(argv[2]), WM_CLOSE, 0);
  if (argc == 2 && std::strcmp(argv[1], "dismiss") == 0) return dismiss();
  if (argc == 2 && std::strcmp(argv[1], "count") == 0) return count();
  std::fputs("usage: tray-remote quit PORT | close PORT | dismiss | count\n", stderr);
  return 2;
}
