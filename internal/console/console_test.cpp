#include "console/console.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::Stream;

// A stream that takes nothing until opened, as a console with a selection
// or a pipe nobody reads, and records what it was given.
class gatedSink {
 public:
  bool write(Stream s, std::string_view text) {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
    got_.push_back((s == Stream::kOut ? "out:" : "err:") + std::string(text));
    return true;
  }
  // Waits (at most 5 s) until a write is blocked in here.
  bool waitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return entered_ >= n; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
  std::vector<std::string> got_;
};

// A blocked stream never blocks the caller: lines past the bound are
// dropped and counted, the count shows where they went missing once output
// flows again, and texts that must not be lost (a failure) are kept.
TEST(LineWriterTest, BlockedStreamDropsAndCountsWithoutWaiting) {
  gatedSink sink;
  console::LineWriter w([&](Stream s, std::string_view t) { return sink.write(s, t); }, 3);
  ASSERT_TRUE(w.Push(Stream::kErr, "a\n", true));
  ASSERT_TRUE(sink.waitEntered(1));  // "a" is being written, and blocks
  for (const char* t : {"b\n", "c\n", "d\n"}) EXPECT_TRUE(w.Push(Stream::kErr, t, true));
  for (const char* t : {"e\n", "f\n"}) EXPECT_FALSE(w.Push(Stream::kErr, t, true));
  EXPECT_TRUE(w.Push(Stream::kErr, "fatal\n", false));  // over the bound, still kept
  EXPECT_FALSE(w.Flush(50ms));                          // the bound of an exit
  EXPECT_FALSE(w.Push(Stream::kErr, "g\n", true));
  sink.open();
  ASSERT_TRUE(w.Flush(5s));
  EXPECT_TRUE(w.Push(Stream::kOut, "h\n", true));
  ASSERT_TRUE(w.Flush(5s));

  const auto got = sink.got();
  ASSERT_EQ(got.size(), 8u);
  const std::vector<std::string> head(got.begin(), got.begin() + 4);
  EXPECT_EQ(head, (std::vector<std::string>{"err:a\n", "err:b\n", "err:c\n", "err:d\n"}));
  const std::regex count2(
      R"(^err:\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[WARN\] console: 2 log lines were dropped while the output was blocked\n$)");
  EXPECT_TRUE(std::regex_match(got[4], count2)) << got[4];
  EXPECT_EQ(got[5], "err:fatal\n");
  EXPECT_NE(got[6].find(" console: 1 log line was dropped"), std::string::npos) << got[6];
  EXPECT_EQ(got[7], "out:h\n");
}

// Lines dropped with nothing queued after them are still told, at the flush
// of an exit or when the writer ends.
TEST(LineWriterTest, DropCountIsToldAtTheEnd) {
  for (const bool viaFlush : {true, false}) {
    SCOPED_TRACE(viaFlush ? "flush" : "destructor");
    gatedSink sink;
    {
      console::LineWriter w([&](Stream s, std::string_view t) { return sink.write(s, t); }, 1);
      w.Push(Stream::kErr, "a\n", true);
      ASSERT_TRUE(sink.waitEntered(1));
      w.Push(Stream::kErr, "b\n", true);
      EXPECT_FALSE(w.Push(Stream::kErr, "c\n", true));
      sink.open();
      if (viaFlush) {
        EXPECT_TRUE(w.Flush(5s));
      }
    }
    const auto got = sink.got();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1], "err:b\n");
    EXPECT_NE(got[2].find("[WARN] console: 1 log line was dropped"), std::string::npos) << got[2];
  }
}

TEST(HoldTest, OnlyAConsoleMadeForTheAgentAloneWaits) {
  const struct {
    const char* name;
    platform::ConsoleFacts facts;
    bool want;
  } kCases[] = {
      {"double-click in Explorer", {true, true, 1}, true},
      {"from a Command Prompt or PowerShell", {true, true, 2}, false},
      {"from a shell inside another host", {true, true, 3}, false},
      {"no console at all", {false, false, 0}, false},
      {"standard error redirected", {true, false, 1}, false},
      {"standard input redirected", {false, true, 1}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(console::HoldsOnFailure(c.facts), c.want);
  }
}

}  // namespace
