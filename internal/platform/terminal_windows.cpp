// Windows branch of terminal.hpp: UTF-16 text to a console, the console's
// process list and line input, and its control events as stop requests.
#include "platform/terminal.hpp"
#include "platform/windows_shared.hpp"

#include <boost/asio/post.hpp>

#include <windows.h>

#include <algorithm>
#include <mutex>

namespace platform {

using windows_shared::WidenForDisplay;
using windows_shared::WithCrLf;
using windows_shared::WriteAll;

namespace {

// The console handler runs on a thread of its own; the watcher's state is
// shared with it under gMu. gDone is set once the watcher is gone.
std::mutex gMu;
std::function<void()>* gStop = nullptr;
boost::asio::io_context* gIo = nullptr;
bool gPosted = false;
HANDLE gDone = nullptr;

BOOL WINAPI consoleHandler(DWORD type) {
  const ConsoleEventAction action = ActionForConsoleEvent(type);
  if (action == ConsoleEventAction::kPassOn) return FALSE;
  HANDLE done = nullptr;
  {
    std::lock_guard lock(gMu);
    if (gIo && gStop && !gPosted) {
      gPosted = true;
      boost::asio::post(*gIo, *gStop);
    }
    done = gDone;
  }
  // Windows ends the process as soon as this returns for a closed window,
  // log-off or shutdown: let the agent finish winding down first (Windows
  // allows about five seconds).
  if (done && action == ConsoleEventAction::kStopAndHold) WaitForSingleObject(done, 4000);
  return TRUE;
}

}  // namespace

bool WriteStream(Stream s, std::string_view text) {
  // Looked up at every write: a test may redirect the stream meanwhile.
  HANDLE h = GetStdHandle(s == Stream::kOut ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  const std::string crlf = WithCrLf(text);
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    // A console shows UTF-16 text as it is, whatever its code page.
    const std::wstring w = WidenForDisplay(crlf);
    for (size_t off = 0; off < w.size();) {
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(w.size() - off, 4096));
      // Never split a surrogate pair between two writes.
      if (off + chunk < w.size() && IS_HIGH_SURROGATE(w[off + chunk - 1]) && chunk > 1) --chunk;
      DWORD n = 0;
      if (!WriteConsoleW(h, w.data() + off, chunk, &n, nullptr) || n == 0) return false;
      off += n;
    }
    return true;
  }
  return WriteAll(h, crlf);
}

ConsoleFacts ReadConsoleFacts() {
  ConsoleFacts f;
  DWORD mode = 0;
  f.inputIsConsole = GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
  f.errorIsConsole = GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
  DWORD ids[8];
  f.processes = GetConsoleProcessList(ids, 8);  // the whole count, even past 8
  return f;
}

void WaitForEnter() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (in == nullptr || in == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &mode)) return;
  // Keys pressed before the message appeared must not close the window.
  FlushConsoleInputBuffer(in);
  SetConsoleMode(in, mode | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT);
  wchar_t buf[256];
  // Line input: a read returns once Enter is pressed (a longer line comes
  // in pieces, the last holding the line end).
  for (;;) {
    DWORD n = 0;
    if (!ReadConsoleW(in, buf, 256, &n, nullptr) || n == 0) return;
    if (std::wstring_view(buf, n).find_first_of(L"\r\n") != std::wstring_view::npos) return;
  }
}

ConsoleEventAction ActionForConsoleEvent(unsigned long type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return ConsoleEventAction::kStop;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return ConsoleEventAction::kStopAndHold;
    default:
      return ConsoleEventAction::kPassOn;
  }
}

struct StopRequests::state {
  std::function<void()> onStop;
};

StopRequests::StopRequests(boost::asio::io_context& io, std::function<void()> onStop)
    : state_(std::make_unique<state>()) {
  state_->onStop = std::move(onStop);
  {
    std::lock_guard lock(gMu);
    gIo = &io;
    gStop = &state_->onStop;
    gPosted = false;
    // Manual reset and never closed: a handler may still be waiting on it
    // when the process ends.
    if (!gDone) gDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (gDone) ResetEvent(gDone);
  }
  SetConsoleCtrlHandler(consoleHandler, TRUE);
}

StopRequests::~StopRequests() {
  std::lock_guard lock(gMu);
  gIo = nullptr;
  gStop = nullptr;
  if (gDone) SetEvent(gDone);
}

}  // namespace platform
