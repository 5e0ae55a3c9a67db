// The icon in the notification area and its menu, on a thread of its own.
#include "tray/tray.hpp"

#include "console/console.hpp"
#include "platform/environment.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>

namespace tray {
namespace {

// Messages to the hidden window, besides kShowMessage.
constexpr UINT kIconMessage = WM_APP + 1;      // the icon's callback
constexpr UINT kActivityMessage = WM_APP + 2;  // wParam relays, lParam pairings
constexpr UINT kQuitMessage = WM_APP + 3;      // remove the icon, end the thread
static_assert(kShowMessage == WM_APP + 4);

constexpr UINT_PTR kMenuTimer = 1;   // show the menu without the activity's answer
constexpr UINT_PTR kRetryTimer = 2;  // try to add the icon again
constexpr UINT kMenuWait = 300;      // ms
constexpr UINT kRetryEvery = 2000;   // ms
constexpr int kRetries = 30;         // a minute of a missing notification area

// Copies UTF-8 `text` into a fixed buffer of the notification data,
// shortened when it does not fit.
template <size_t N>
void copyText(wchar_t (&to)[N], const std::string& text) {
  const std::wstring w = platform::ToUtf16(text).value_or(L"");
  const size_t n = std::min(w.size(), N - 1);
  std::copy_n(w.data(), n, to);
  to[n] = L'\0';
}

}  // namespace

struct Ui::state {
  explicit state(UiConfig c) : cfg(std::move(c)) {
    // Whatever asks the agent to stop through these marks it stopping: a
    // second start then waits for its end rather than leave.
    cfg.quit = [this, quit = std::move(cfg.quit)] {
      stopping.store(true);
      quit();
    };
    cfg.sessionEnding = [this, ending = std::move(cfg.sessionEnding)] {
      stopping.store(true);
      ending();
    };
  }

  UiConfig cfg;
  std::atomic<HWND> hwnd{nullptr};
  std::atomic<bool> quitting{false};
  std::atomic<bool> stopping{false};
  HANDLE stopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // the agent has stopped
  HANDLE made = CreateEventW(nullptr, TRUE, FALSE, nullptr);     // the window exists, or never will

  // The interface's thread alone uses these.
  UINT taskbarCreated = 0;
  HICON icon = nullptr;
  bool added = false;      // the icon is in the notification area
  bool version4 = false;   // it took NOTIFYICON_VERSION_4's callbacks
  bool toldMissing = false;
  int retriesLeft = kRetries;
  bool menuPending = false;
  bool inMenu = false;
  int relays = 0, pairings = 0;

  NOTIFYICONDATAW iconData() const {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = hwnd.load();
    d.uID = 1;
    return d;
  }

  void addIcon();
  void removeIcon();
  void notify(const Notice& n);
  void requestMenu();
  void showMenu();
  void toggleSignIn();
  void openLogFolder();
  LRESULT handle(HWND w, UINT msg, WPARAM wp, LPARAM lp);
  void run();
};

void Ui::state::addIcon() {
  NOTIFYICONDATAW d = iconData();
  d.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  d.uCallbackMessage = kIconMessage;
  d.hIcon = icon;
  copyText(d.szTip, Tooltip(cfg.version, cfg.port));
  // After Explorer restarts the old icon is gone; one still there is
  // replaced.
  Shell_NotifyIconW(NIM_DELETE, &d);
  added = Shell_NotifyIconW(NIM_ADD, &d) != 0;
  if (!added) {
    if (!toldMissing) {
      console::Log("[WARN] tray: no notification area yet; the icon is added when it appears");
      toldMissing = true;
    }
    if (retriesLeft-- > 0) SetTimer(hwnd.load(), kRetryTimer, kRetryEvery, nullptr);
    return;
  }
  KillTimer(hwnd.load(), kRetryTimer);
  d.uVersion = NOTIFYICON_VERSION_4;
  version4 = Shell_NotifyIconW(NIM_SETVERSION, &d) != 0;
  console::Log("[INFO] tray: icon added to the notification area");
}

void Ui::state::removeIcon() {
  if (!added) return;
  NOTIFYICONDATAW d = iconData();
  Shell_NotifyIconW(NIM_DELETE, &d);
  added = false;
}

void Ui::state::notify(const Notice& n) {
  console::Log("[INFO] tray: notification: " + n.title);
  if (!added) return;
  NOTIFYICONDATAW d = iconData();
  d.uFlags = NIF_INFO;
  d.dwInfoFlags = NIIF_INFO | NIIF_RESPECT_QUIET_TIME;
  copyText(d.szInfoTitle, n.title);
  copyText(d.szInfo, n.text);
  Shell_NotifyIconW(NIM_MODIFY, &d);
}

void Ui::state::requestMenu() {
  if (menuPending || inMenu) return;
  // The menu says what is under way: ask the agent, and show it when the
  // answer comes, or without it after a moment.
  menuPending = true;
  cfg.wantActivity();
  SetTimer(hwnd.load(), kMenuTimer, kMenuWait, nullptr);
}

void Ui::state::showMenu() {
  KillTimer(hwnd.load(), kMenuTimer);
  menuPending = false;
  const SignIn signIn = SignInOf(ReadSignIn(), cfg.exe);
  HMENU menu = CreatePopupMenu();
  const auto text = [](const std::string& s) { return platform::ToUtf16(s).value_or(L""); };
  const std::wstring title = text("Tovrik agent " + cfg.version + " on port " + std::to_string(cfg.port));
  const std::wstring activity = text(ActivityText(relays, pairings));
  const std::wstring note = text(SignInNote(signIn));
  AppendMenuW(menu, MF_STRING | MF_GRAYED, 0, title.c_str());
  AppendMenuW(menu, MF_STRING | MF_GRAYED, 0, activity.c_str());
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(menu, MF_STRING | (SignInTicked(signIn) ? MF_CHECKED : MF_UNCHECKED), kCommandSignIn,
              L"Start when I sign in");
  if (!note.empty()) AppendMenuW(menu, MF_STRING | MF_GRAYED, 0, note.c_str());
  AppendMenuW(menu, MF_STRING | (cfg.logFolder.empty() ? MF_GRAYED : 0), kCommandOpenLog,
              L"Open log folder");
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(menu, MF_STRING, kCommandQuit, L"Quit");
  POINT at{};
  GetCursorPos(&at);
  // Without the foreground the menu would not close when the user clicks
  // elsewhere; the message after it lets it close at once.
  SetForegroundWindow(hwnd.load());
  inMenu = true;
  TrackPopupMenuEx(menu, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, hwnd.load(), nullptr);
  inMenu = false;
  PostMessageW(hwnd.load(), WM_NULL, 0, 0);
  DestroyMenu(menu);
}

void Ui::state::toggleSignIn() {
  const SignInFacts facts = ReadSignIn();
  switch (TickAction(SignInOf(facts, cfg.exe))) {
    case Tick::kRemove:
      if (auto err = RemoveSignIn()) {
        notify({"The agent still starts at sign-in", err.Text()});
      } else {
        console::Log("[INFO] tray: start at sign-in turned off");
      }
      return;
    case Tick::kWrite:
      break;
  }
  auto command = RunCommand(cfg.exe, cfg.runArgs);
  if (!command) {
    notify(CommandTooLongNotice(command.error().Text()));
    return;
  }
  if (auto err = WriteRunValue(*command)) {
    notify(CommandTooLongNotice(err.Text()));
    return;
  }
  console::Log("[INFO] tray: start at sign-in turned on: " + *command);
  // Written, but Task Manager's switch is the user's: say so.
  if (!StartupApproved(facts.approved)) notify(TaskManagerNotice());
}

void Ui::state::openLogFolder() {
  const auto folder = platform::ToUtf16(cfg.logFolder);
  if (!folder || folder->empty()) return;
  ShellExecuteW(hwnd.load(), L"open", folder->c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

LRESULT Ui::state::handle(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case kIconMessage: {
      // With version 4 the event is in the low word; before it, lParam is
      // the mouse message itself.
      const UINT event = LOWORD(lp);
      const bool open = version4 ? (event == WM_CONTEXTMENU || event == NIN_SELECT ||
                                    event == NIN_KEYSELECT)
                                 : (event == WM_RBUTTONUP || event == WM_LBUTTONUP);
      if (open) requestMenu();
      return 0;
    }
    case kActivityMessage:
      relays = static_cast<int>(wp);
      pairings = static_cast<int>(lp);
      if (menuPending) showMenu();
      return 0;
    case WM_TIMER:
      if (wp == kMenuTimer && menuPending) showMenu();
      if (wp == kRetryTimer) {
        KillTimer(w, kRetryTimer);
        if (!added) addIcon();
      }
      return 0;
    case WM_COMMAND:
      switch (LOWORD(wp)) {
        case kCommandSignIn:
          toggleSignIn();
          break;
        case kCommandOpenLog:
          openLogFolder();
          break;
        case kCommandQuit:
          cfg.quit();
          break;
      }
      return 0;
    case WM_CLOSE:
      // What taskkill without /F and installers send: the default would
      // destroy the window and leave the agent serving with no icon and
      // nothing left to ask it to quit. It is Quit.
      cfg.quit();
      return 0;
    case kShowMessage:
      // A second start: while stopping, it waits for our end instead.
      if (stopping.load() || quitting.load()) return 0;
      notify(AlreadyRunning());
      return kShowServing;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      // Windows ends the process as soon as this returns: stop the agent
      // as Quit does and hold on until it has (it writes its log), within
      // the time Windows gives.
      if (wp) {
        cfg.sessionEnding();
        WaitForSingleObject(stopped, 4000);
      }
      return 0;
    case kQuitMessage:
      if (inMenu) {
        // Close the menu first; its loop hands this message on again.
        EndMenu();
        PostMessageW(w, kQuitMessage, 0, 0);
        return 0;
      }
      removeIcon();
      DestroyWindow(w);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  if (msg == taskbarCreated && taskbarCreated != 0) {
    // Explorer restarted: its notification area is new and empty.
    added = false;
    retriesLeft = kRetries;
    addIcon();
    return 0;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

namespace {

LRESULT CALLBACK windowProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* s = reinterpret_cast<Ui::state*>(GetWindowLongPtrW(w, GWLP_USERDATA));
  return s ? s->handle(w, msg, wp, lp) : DefWindowProcW(w, msg, wp, lp);
}

}  // namespace

void Ui::state::run() {
  const HINSTANCE self = GetModuleHandleW(nullptr);
  const std::wstring cls(kWindowClass);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = windowProc;
  wc.hInstance = self;
  wc.lpszClassName = cls.c_str();
  RegisterClassExW(&wc);
  taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  // The exe's own icon (resource 1), at the size the notification area
  // shows.
  icon = static_cast<HICON>(LoadImageW(self, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                       GetSystemMetrics(SM_CXSMICON),
                                       GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
  if (!icon) icon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
  // A hidden top-level window, not a message-only one: those get no
  // WM_ENDSESSION.
  const std::wstring title = WindowTitle(cfg.port);
  HWND w = CreateWindowExW(WS_EX_TOOLWINDOW, cls.c_str(), title.c_str(), WS_POPUP, 0, 0, 0, 0,
                           nullptr, nullptr, self, this);
  if (!w) {
    console::Log("[ERR] tray: could not make the window for the icon");
    SetEvent(made);
    return;
  }
  hwnd.store(w);
  SetEvent(made);
  addIcon();
  // A quit asked for before the window existed found nothing to post to.
  if (quitting.load()) PostMessageW(w, kQuitMessage, 0, 0);
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  hwnd.store(nullptr);
  DestroyIcon(icon);
}

Ui::Ui(UiConfig cfg) : state_(std::make_unique<state>(std::move(cfg))) {
  thread_ = std::thread([s = state_.get()] { s->run(); });
  WaitForSingleObject(state_->made, 10000);
}

Ui::~Ui() {
  state_->quitting.store(true);
  if (HWND w = state_->hwnd.load()) PostMessageW(w, kQuitMessage, 0, 0);
  thread_.join();
  CloseHandle(state_->stopped);
  CloseHandle(state_->made);
}

void Ui::SetActivity(int relays, int pairings) {
  if (HWND w = state_->hwnd.load()) {
    PostMessageW(w, kActivityMessage, static_cast<WPARAM>(relays), static_cast<LPARAM>(pairings));
  }
}

void Ui::AgentStopped() { SetEvent(state_->stopped); }

}  // namespace tray
