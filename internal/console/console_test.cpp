#include "console/console.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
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

// What the file sink gets: every text meant for it, in the queue's order,
// each line stamped once.
TEST(LineWriterTest, FileGetsStampedCopiesInOrder) {
  std::vector<std::string> streams, file;
  console::LineWriter w(
      [&](Stream, std::string_view t) {
        streams.emplace_back(t);
        return true;
      },
      10);
  w.Push(Stream::kOut, "before the file\n", false);
  ASSERT_TRUE(w.Flush(5s));
  w.SetFile([&](std::string_view t) { file.emplace_back(t); });
  w.Push(Stream::kOut, "banner one\nbanner two\n", false);
  w.Push({Stream::kErr, "2024/01/02 03:04:05 [INFO] mdns: x\n", true, true}, true);
  w.Push({std::nullopt, "file alone"}, false);
  w.Push({Stream::kErr, "window alone\n", false}, false);
  ASSERT_TRUE(w.Flush(5s));

  EXPECT_EQ(streams, (std::vector<std::string>{"before the file\n", "banner one\nbanner two\n",
                                               "2024/01/02 03:04:05 [INFO] mdns: x\n",
                                               "window alone\n"}));
  ASSERT_EQ(file.size(), 3u);
  const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  EXPECT_TRUE(std::regex_match(file[0], std::regex(stamp + "banner one\n" + stamp + "banner two\n")))
      << file[0];
  EXPECT_EQ(file[1], "2024/01/02 03:04:05 [INFO] mdns: x\n");
  EXPECT_TRUE(std::regex_match(file[2], std::regex(stamp + "file alone\n"))) << file[2];
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("console_test_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // In the deeper folder the log makes for itself.
  std::string path() const { return (dir_ / "logs" / "agent.log").string(); }
  // A file's text, with Windows' line ends read as line feeds.
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::string s(std::istreambuf_iterator<char>(in), {}), out;
    for (char c : s) {
      if (c != '\r') out += c;
    }
    return out;
  }
  std::filesystem::path dir_;
};

// With a tiny cap: the file moves aside to .1 and .2, a third generation is
// dropped, each file starts with the header, and what is kept is the
// newest, in order.
TEST_F(LogFileTest, MovesAsideAndKeepsTwoOlderFiles) {
  const std::string header = "Tovrik agent 9.9.9, started 2024/01/02 03:04:05\n";  // 48 bytes
  auto log = console::LogFile::Open(path(), header, 120);
  ASSERT_TRUE(log) << log.error().Text();
  std::string all;
  for (int i = 0; i < 20; ++i) {
    const std::string line = "line " + std::to_string(100 + i) + " ..........\n";  // 20 bytes
    (*log)->Write(line);
    all += line;
  }
  const std::string now = read(path()), one = read(path() + ".1"), two = read(path() + ".2");
  EXPECT_FALSE(std::filesystem::exists(path() + ".3"));
  for (const std::string* f : {&now, &one, &two}) {
    EXPECT_EQ(f->rfind(header, 0), 0u) << *f;
    EXPECT_LE(f->size(), 120u) << *f;
    EXPECT_GT(f->size(), header.size()) << *f;
  }
  const auto body = [&](const std::string& f) { return f.substr(header.size()); };
  const std::string kept = body(two) + body(one) + body(now);
  EXPECT_EQ(all.substr(all.size() - kept.size()), kept);  // the newest lines, none missing between
  EXPECT_EQ(body(now).substr(body(now).size() - 20), "line 119 ..........\n");
}

// A later start appends under a header of its own; one that finds the file
// full moves it aside before its first line; a text larger than the cap
// still goes whole into a file.
TEST_F(LogFileTest, LaterStartsAppendOrMoveAside) {
  {
    auto first = console::LogFile::Open(path(), "start one\n", 60);
    ASSERT_TRUE(first);
    (*first)->Write("a\n");
  }
  {
    auto second = console::LogFile::Open(path(), "start two\n", 60);
    ASSERT_TRUE(second);
    (*second)->Write("b\n");
  }
  EXPECT_EQ(read(path()), "start one\na\nstart two\nb\n");
  {
    auto third = console::LogFile::Open(path(), "start three\n", 20);  // already past 20
    ASSERT_TRUE(third);
    (*third)->Write(std::string(30, 'x') + "\n");
  }
  EXPECT_EQ(read(path() + ".1"), "start one\na\nstart two\nb\n");
  EXPECT_EQ(read(path()), "start three\n" + std::string(30, 'x') + "\n");
  EXPECT_FALSE(std::filesystem::exists(path() + ".2"));
}

TEST_F(LogFileTest, FolderThatCannotBeMadeIsAnError) {
  std::filesystem::create_directories(dir_);
  std::ofstream(dir_ / "logs") << "a file where the folder should be";
  auto log = console::LogFile::Open(path(), "h\n", 100);
  ASSERT_FALSE(log);
  EXPECT_NE(log.error().Text().find("logs"), std::string::npos) << log.error().Text();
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
