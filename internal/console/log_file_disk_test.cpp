// The log file on a disk that fills up: a filesystem of a few pages, made
// by the test (root only) and removed after it.
#include "console/console.hpp"
#include "support/skip.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/mount.h>

namespace {

namespace fs = std::filesystem;

// A tmpfs of `size` bytes and `inodes` files at a folder of its own.
class tinyDisk {
 public:
  tinyDisk(const std::string& size, int inodes)
      : dir_(fs::temp_directory_path() / ("console_disk_test_" + std::to_string(::getpid()))) {
    fs::create_directories(dir_);
    const std::string opts = "size=" + size + ",nr_inodes=" + std::to_string(inodes) + ",mode=0700";
    if (::mount("tovrik-test", dir_.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
      error_ = "mount a tmpfs: " + std::string(std::strerror(errno)) + " (needs root)";
    }
  }
  ~tinyDisk() {
    if (error_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }
  const std::string& error() const { return error_; }

 private:
  fs::path dir_;
  std::string error_;
};

std::string numbered(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "line %05d ........\n", i);
  return buf;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every line the log could not write is counted where it went missing: a
// full disk, or no file to be made when the log moves aside. The console
// hears of it once; the log keeps trying, and once the disk has room the
// file says how many lines are missing, and every line is either there or
// in that count.
TEST(LogFileDiskTest, LinesLostToAFullDiskAreCountedInTheFile) {
  const struct {
    const char* name;
    bool inodes;  // fill the files the disk can hold, not its bytes
  } kCases[] = {{"the disk is full", false}, {"no new file can be made", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    tinyDisk disk("64k", 16);
    if (!disk.error().empty()) TOVRIK_SKIP_LAB(disk.error());
    const fs::path path = disk.dir() / "agent.log";
    auto opened = console::LogFile::Open(path.string(), "header\n", 2000);
    ASSERT_TRUE(opened) << opened.error().Text();
    auto& log = **opened;
    int next = 0, news = 0;
    while (next < 150) news += !log.Write(numbered(next++)).empty();  // moved aside once
    // What is left of the disk goes to other files.
    int fillers = 0;
    if (c.inodes) {
      while (fillers < 20 && std::ofstream(disk.dir() / ("f" + std::to_string(fillers)))) ++fillers;
    } else {
      std::ofstream(disk.dir() / "f0") << std::string(64 << 10, 'x');
      fillers = 1;
    }
    ASSERT_GT(fillers, 0);

    ASSERT_EQ(news, 0);
    std::string told;
    for (int i = 0; i < 5000 && news == 0; ++i) {
      told = log.Write(numbered(next++));
      news += !told.empty();
    }
    ASSERT_EQ(news, 1) << "the disk never filled";
    EXPECT_NE(told.find("[ERR] log file: "), std::string::npos) << told;
    for (int i = 0; i < 30; ++i) news += !log.Write(numbered(next++)).empty();
    EXPECT_EQ(news, 1);  // told once
    fs::remove(disk.dir() / ("f" + std::to_string(fillers - 1)));
    for (int i = 0; i < 10; ++i) news += !log.Write(numbered(next++)).empty();
    EXPECT_EQ(news, 1);

    // Oldest first; a line cut short by the full disk may stand just
    // before the count.
    std::string all;
    for (const char* s : {".2", ".1", ".0", ""}) all += read(path.string() + s);
    std::istringstream in(all);
    std::vector<int> got;
    int missing = -1, missingAfter = -1, cut = 0;
    for (std::string l; std::getline(in, l);) {
      unsigned n = 0;
      if (l.size() == 19 && std::sscanf(l.c_str(), "line %5u", &n) == 1) {
        got.push_back(static_cast<int>(n));
      } else if (const auto at = l.find("[WARN] log file: "); at != std::string::npos) {
        EXPECT_EQ(missing, -1) << "a second count: " << l;
        missing = std::atoi(l.c_str() + at + 17);
        missingAfter = got.empty() ? -1 : got.back();
        EXPECT_NE(l.find(" missing here ("), std::string::npos) << l;
      } else if (l != "header") {
        EXPECT_EQ(l.rfind("line ", 0), 0u) << l;
        ++cut;
      }
    }
    EXPECT_LE(cut, 1);
    ASSERT_GT(missing, 30);
    ASSERT_FALSE(got.empty());
    // Nothing moved aside was lost before the disk filled: the lines run
    // from the oldest kept to the last, with the count's gap alone.
    const int first = got.front();
    EXPECT_EQ(static_cast<int>(got.size()) + missing, next - first) << all;
    for (size_t i = 1; i < got.size(); ++i) {
      const int step = got[i] - got[i - 1];
      if (got[i - 1] == missingAfter) {
        EXPECT_EQ(step, missing + 1);
      } else {
        EXPECT_EQ(step, 1) << "a gap after line " << got[i - 1];
      }
    }
    EXPECT_EQ(got.back(), next - 1);
  }
}

}  // namespace
