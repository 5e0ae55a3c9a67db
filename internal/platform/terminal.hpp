// The terminal the program runs in (on Windows, its console): writing the
// two streams, what the process knows of its console, waiting for Enter, and
// the user's requests to stop. terminal_posix.cpp and terminal_windows.cpp
// are its two branches.
#pragma once

#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
#include <string_view>

namespace platform {

// The two text streams a console program writes to.
enum class Stream { kOut, kErr };

// Writes all of `text` (UTF-8) to the stream, blocking until it is written.
// A Windows console gets it as UTF-16 text, so every character shows as it
// is; a pipe or file gets the bytes unchanged (on Windows with each line
// feed written as CR LF, the platform's text convention). False when the
// stream is missing or the write failed. Safe from any thread; takes no C
// runtime lock, so a write blocked here never holds up another thread's
// exit.
bool WriteStream(Stream s, std::string_view text);

// What the process knows about its console.
struct ConsoleFacts {
  bool inputIsConsole = false;  // standard input reads from a console
  bool errorIsConsole = false;  // standard error writes to a console
  unsigned processes = 0;       // processes attached to that console; 0: no console
};
ConsoleFacts ReadConsoleFacts();

// Waits until the user presses Enter on the console. Returns at once when
// standard input is not a console or reading fails; does nothing outside
// Windows.
void WaitForEnter();

// Watches for the user's requests to stop the process: interrupt and
// terminate, and on a Windows console Ctrl+C, Ctrl+Break, closing the
// window, log-off and shutdown. The first one calls `onStop` on `io`'s
// thread. Destroy the watcher once the agent has wound down, before `io`:
// on Windows the system ends the process as soon as the handler of a close,
// log-off or shutdown event returns, so that handler waits (a few seconds
// at most) for the watcher to go. One watcher at a time.
class StopRequests {
 public:
  StopRequests(boost::asio::io_context& io, std::function<void()> onStop);
  ~StopRequests();
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

 private:
  struct state;
  std::unique_ptr<state> state_;
};

// What a Windows console control event (its number: CTRL_C_EVENT, ...)
// makes the agent do. Windows ends the process as soon as the handler of a
// close, log-off or shutdown event returns, so for those the handler holds
// on (up to 4 s) until the stop watcher is gone. Windows only.
enum class ConsoleEventAction {
  kPassOn,        // not ours: the next handler (or Windows' default) runs
  kStop,          // stop; the process ends when the agent has stopped
  kStopAndHold,   // stop, and hold the handler while the agent winds down
};
ConsoleEventAction ActionForConsoleEvent(unsigned long type);

}  // namespace platform
