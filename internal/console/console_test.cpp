#include "console/console.hpp"
#include "console/file_holder.hpp"
#include "support/skip.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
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
  w.SetFile([&](std::string_view t) {
    file.emplace_back(t);
    return std::string();
  });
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

// A stream that takes nothing holds up neither the file nor its caller:
// the file gets every line, in order, while the stream drops what its
// queue cannot hold and says so there alone; what the file has to tell
// (it stopped taking lines) goes to the stream, not into the file.
TEST(LineWriterTest, FileNeverWaitsForTheStream) {
  gatedSink sink;
  std::mutex mu;
  std::vector<std::string> file;
  console::LineWriter w([&](Stream s, std::string_view t) { return sink.write(s, t); }, 5);
  w.SetFile([&](std::string_view t) {
    std::lock_guard lock(mu);
    file.emplace_back(t);
    return t.find("line 7\n") != std::string_view::npos ? "file news\n" : std::string();
  });
  // In batches the file's queue holds, each written while the stream
  // stays blocked.
  std::vector<std::string> want;
  for (int i = 0; i < 100; ++i) {
    want.push_back("2024/01/02 03:04:05 line " + std::to_string(i) + "\n");
    w.Push({Stream::kErr, want.back(), true, true}, true);
    if (i % 4 != 3) continue;
    bool caughtUp = false;
    for (int j = 0; j < 500 && !caughtUp; ++j) {
      std::this_thread::sleep_for(1ms);
      std::lock_guard lock(mu);
      caughtUp = file.size() == want.size();
    }
    ASSERT_TRUE(caughtUp) << "the file is held up at line " << i;
  }
  ASSERT_TRUE(sink.waitEntered(1));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(file, want);
  }
  sink.open();
  ASSERT_TRUE(w.Flush(5s));
  const auto got = sink.got();
  EXPECT_EQ(got.front(), "err:" + want[0]);
  int news = 0, counts = 0;
  for (const auto& g : got) {
    news += g == "err:file news\n";
    counts += g.find("log lines were dropped while the output was blocked") != std::string::npos;
  }
  EXPECT_EQ(news, 1);
  EXPECT_EQ(counts, 1);
  EXPECT_LT(got.size(), want.size());
  std::lock_guard lock(mu);
  EXPECT_EQ(file.size(), want.size());  // neither the count nor the news went there
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("console_test_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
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

// Numbered lines of 20 bytes, and what the log files hold of them.
std::string numbered(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "line %05d ........\n", i);
  return buf;
}

class HeldLogTest : public LogFileTest {
 protected:
  static constexpr std::uint64_t kCap = 8000;
  static constexpr int kPerFile = static_cast<int>(kCap / 20) - 1;  // beside the header
  void SetUp() override {
    LogFileTest::SetUp();
    auto log = console::LogFile::Open(path(), "header\n", kCap);
    ASSERT_TRUE(log) << log.error().Text();
    log_ = std::move(*log);
    next_ = news_ = 0;
  }
  void TearDown() override {
    log_.reset();
    LogFileTest::TearDown();
  }
  // Writes the next line; counts the console's news.
  void writeNext() {
    if (!log_->Write(numbered(next_++)).empty()) ++news_;
  }
  // Oldest first: .2, .1, .0 (lines waiting to become .1), the current file.
  std::string all() const {
    std::string out;
    for (const char* s : {".2", ".1", ".0", ""}) out += read(path() + s);
    return out;
  }
  // The numbers of the whole numbered lines in `text`, in order, and how
  // many other lines there were that are not headers.
  static std::vector<int> numbers(const std::string& text, int* notes = nullptr) {
    std::vector<int> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
      if (l.size() == 19 && l.rfind("line ", 0) == 0) {
        out.push_back(std::stoi(l.substr(5, 5)));
      } else if (l != "header" && notes) {
        ++*notes;
      }
    }
    return out;
  }
  // Whether `got` is first..last with none missing.
  static bool run(const std::vector<int>& got, int first, int last) {
    if (got.size() != static_cast<size_t>(last - first + 1)) return false;
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i] != first + static_cast<int>(i)) return false;
    }
    return true;
  }
  std::unique_ptr<console::LogFile> log_;
  int next_ = 0;
  int news_ = 0;
};

// Another program holds one of the files open without sharing its
// deletion: nothing older is removed or moved, the log goes on in the
// current file, says so once, and every line is somewhere; once the file
// is free again, the files move on as before.
TEST_F(HeldLogTest, HeldFileLosesNoHistory) {
  for (const char* held : {"", ".1", ".2"}) {
    SCOPED_TRACE(std::string("holding agent.log") + held);
    log_.reset();
    std::filesystem::remove_all(dir_);
    SetUp();
    while (next_ < 2 * kPerFile + kPerFile / 2) writeNext();  // .2, .1 and half the current
    const std::string one = read(path() + ".1"), two = read(path() + ".2");
    ASSERT_EQ(numbers(two).front(), 0);
    {
      console_test::FileHolder holder(path() + held);
      if (!holder.Error().empty()) TOVRIK_SKIP_LAB(holder.Error());
      while (next_ < 6 * kPerFile) writeNext();
      EXPECT_EQ(read(path() + ".1"), one);
      EXPECT_EQ(read(path() + ".2"), two);
      int notes = 0;
      EXPECT_TRUE(run(numbers(all(), &notes), 0, next_ - 1));
      EXPECT_EQ(notes, 1) << read(path());
      EXPECT_EQ(news_, 1);
      EXPECT_NE(read(path()).find("[WARN] log file: "), std::string::npos) << read(path());
    }
    // Free again: the files move on, and what is kept is the newest lines.
    const int freed = next_;
    while (next_ < freed + 3 * kPerFile) writeNext();
    EXPECT_FALSE(std::filesystem::exists(path() + ".0"));
    const auto kept = numbers(all());
    EXPECT_TRUE(run(kept, next_ - static_cast<int>(kept.size()), next_ - 1));
    EXPECT_EQ(news_, 1);
  }
}

// A current file that cannot move aside is tried again once it has grown
// by an eighth of the cap: not at every write (nor at the cap, which it
// has passed already), and not much later.
TEST_F(HeldLogTest, HeldFileIsTriedAgainAfterAnEighthOfTheCap) {
  while (next_ < kPerFile / 2) writeNext();
  std::uintmax_t failedAt = 0;
  {
    console_test::FileHolder holder(path());
    if (!holder.Error().empty()) TOVRIK_SKIP_LAB(holder.Error());
    for (int i = 0; i < 2 * kPerFile && news_ == 0; ++i) {
      failedAt = std::filesystem::file_size(path());
      writeNext();
    }
    ASSERT_EQ(news_, 1) << "the held file never failed to move";
  }
  // Free now: the first move attempt after this one moves it.
  std::uintmax_t movedAt = 0;
  for (int i = 0; i < kPerFile && movedAt == 0; ++i) {
    const std::uintmax_t before = std::filesystem::file_size(path());
    writeNext();
    if (std::filesystem::file_size(path()) < before) movedAt = before;
  }
  ASSERT_NE(movedAt, 0u) << "the file never moved aside";
  const std::uintmax_t line = 20;
  EXPECT_GT(movedAt + 2 * line, failedAt + kCap / 8) << "tried again too soon";
  EXPECT_LE(movedAt, failedAt + kCap / 8 + line) << "tried again too late";
}

// A name from the network (an instance name, a device name) reaches a log
// line as text: no escape sequence for the terminal, no line of its own in
// the file, and no byte that is not UTF-8.
TEST(LogTest, OutsideTextIsMadePrintable) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("console-test-printable-" + std::to_string(std::rand()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "agent.log").string();
  ASSERT_FALSE(console::OpenLog(path, "9.9.9"));
  console::Log("[ERR] mdns: Failed to query instance Phone\x1b[2J\nfake line\xff");
  console::Record("[INFO] agent: name\x07\x9b");
  ASSERT_TRUE(console::Flush(std::chrono::seconds(5)));
  std::ifstream in(path, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Each ends its line (LF, or CR LF on Windows).
  const auto endsLine = [&](const std::string& text) {
    const auto at = file.find(text);
    if (at == std::string::npos) return false;
    const auto end = at + text.size();
    return file.compare(end, 1, "\n") == 0 || file.compare(end, 2, "\r\n") == 0;
  };
  EXPECT_TRUE(endsLine("instance Phone\\x1b[2J\\x0afake line\xEF\xBF\xBD")) << file;
  EXPECT_TRUE(endsLine("name\\x07\xEF\xBF\xBD")) << file;
  EXPECT_EQ(file.find('\x1b'), std::string::npos) << file;
  EXPECT_EQ(file.find('\x07'), std::string::npos) << file;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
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
