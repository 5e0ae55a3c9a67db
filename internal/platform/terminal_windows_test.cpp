// The Windows branch of terminal.hpp, run under Wine by the Windows test
// build. What Wine cannot show (a real console's close, log-off and shutdown
// events) is checked here through the mapping the handler uses.
#include "platform/terminal.hpp"

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

namespace {

TEST(ConsoleEventTest, EveryStopEventStopsAndTheClosingOnesHold) {
  using platform::ConsoleEventAction;
  const struct {
    DWORD type;
    ConsoleEventAction want;
  } kCases[] = {
      {CTRL_C_EVENT, ConsoleEventAction::kStop},
      {CTRL_BREAK_EVENT, ConsoleEventAction::kStop},
      // Windows ends the process when these handlers return.
      {CTRL_CLOSE_EVENT, ConsoleEventAction::kStopAndHold},
      {CTRL_LOGOFF_EVENT, ConsoleEventAction::kStopAndHold},
      {CTRL_SHUTDOWN_EVENT, ConsoleEventAction::kStopAndHold},
      {3, ConsoleEventAction::kPassOn},  // unassigned
      {7, ConsoleEventAction::kPassOn},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(platform::ActionForConsoleEvent(c.type), c.want);
  }
}

// A pipe or file gets the bytes given, UTF-8 as it is (no code page in
// between), each line feed as CR LF.
TEST(StreamTest, RedirectedStreamGetsTheBytes) {
  HANDLE r = nullptr, w = nullptr;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  const HANDLE old = GetStdHandle(STD_ERROR_HANDLE);
  SetStdHandle(STD_ERROR_HANDLE, w);
  const bool written = platform::WriteStream(platform::Stream::kErr, "Zo\xc3\xab \xe9\x99\x88\nnext\r\n");
  SetStdHandle(STD_ERROR_HANDLE, old);
  CloseHandle(w);
  std::string got;
  char buf[256];
  DWORD n = 0;
  while (ReadFile(r, buf, sizeof buf, &n, nullptr) && n > 0) got.append(buf, n);
  CloseHandle(r);
  EXPECT_TRUE(written);
  EXPECT_EQ(got, "Zo\xc3\xab \xe9\x99\x88\r\nnext\r\n");
}

}  // namespace
