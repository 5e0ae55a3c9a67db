/*
 * Checks the installer's decisions with tables of inputs and expected answers, without touching
 * the registry, a process or Windows Installer. The table loops name the current row with
 * SCOPED_TRACE, so a failure shows which input broke. Restarts and sign-in values also go through
 * Encode and Decode and must come back unchanged, and damaged texts are fed to the decoders alone.
 */
#include "installer/rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using installer::Restart;
using installer::SignInValues;

// The "ë" puts a letter outside ASCII in the paths built from this, and the spaces make their
// command lines need quotes.
constexpr const char* kFolder = "C:\\Users\\Zoë\\AppData\\Local\\Programs\\Tovrik agent";

// Windows Installer's comparison: three fields in range, a fourth ignored.
TEST(VersionTest, ComparesAsWindowsInstallerDoes) {
  const struct {
    const char* a;
    const char* b;
    std::optional<int> want;
  } kCases[] = {
      {"1.2.0", "1.2.0", 0},
      {"1.2.0", "1.2.1", -1},
      {"1.10.0", "1.9.9", 1},        // numbers, not text
      {"2.0.0", "1.255.65535", 1},
      {"1.2.0.7", "1.2.0.1", 0},     // the fourth field does not count
      {"01.2.0", "1.2.0", 0},
      {"1.2", "1.2.0", std::nullopt},
      {"1.2.0.0.0", "1.2.0", std::nullopt},
      {"1.x.0", "1.2.0", std::nullopt},
      {"1..0", "1.2.0", std::nullopt},
      {"", "1.2.0", std::nullopt},
      {"256.0.0", "1.2.0", std::nullopt},
      {"1.2.65536", "1.2.0", std::nullopt},
      {"-1.2.0", "1.2.0", std::nullopt},
      {"1.2.0-rc1", "1.2.0", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(installer::CompareVersions(c.a, c.b), c.want);
    // Swapping the sides must flip the sign; a row without an answer has nothing to negate.
    if (c.want) {
      EXPECT_EQ(installer::CompareVersions(c.b, c.a), -*c.want);
    }
  }
  // As text "1.9.3" would sort above "1.10.0"; "junk" is skipped and does not end the search.
  EXPECT_EQ(installer::NewestVersion({"1.2.0", "1.10.0", "junk", "1.9.3"}), "1.10.0");
  EXPECT_EQ(installer::NewestVersion({"junk"}), "");
  EXPECT_EQ(installer::NewestVersion({}), "");
}

TEST(ClosesAgentTest, OnlyAgentsRunningFromTheInstallFolder) {
  const std::string folder = kFolder;
  // The exe's own folder must match, not just the start of its path: the "\sub" and " old" rows
  // both begin with the install folder, so a prefix comparison would fail them.
  const struct {
    std::string exe;
    std::string folder;
    bool want;
  } kCases[] = {
      {folder + "\\tovrik-agent-tray.exe", folder, true},
      {folder + "\\tovrik-agent-tray.exe", folder + "\\", true},  // INSTALLFOLDER ends in "\"
      // Letters of either case and both slashes alike, as SamePath compares
      // (ASCII letters only: "Ë" is not "ë").
      {"c:/users/ZOË/appdata/local/programs/tovrik agent/tovrik-agent-tray.exe", folder, false},
      {"C:\\USERS\\Zoë\\APPDATA\\Local\\Programs\\Tovrik Agent\\TOVRIK-AGENT-TRAY.EXE", folder, true},
      {"C:\\Users\\Zoë\\Downloads\\tovrik-agent-1.2.0\\tovrik-agent-tray.exe", folder, false},
      {folder + " old\\tovrik-agent-tray.exe", folder, false},      // a folder beside it
      {folder + "\\sub\\tovrik-agent-tray.exe", folder, false},
      {"", folder, false},
      {folder + "\\tovrik-agent-tray.exe", "", false},             // folder unknown: close nothing
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.exe + " in " + c.folder);
    EXPECT_EQ(installer::ClosesAgent(c.exe, c.folder), c.want);
  }
}

// The agent is started again with exactly the arguments it had: what
// Windows' parsing gives back from the command (checked by the Windows
// build's tray rules test against CommandLineToArgvW).
TEST(RestartTest, SameArgumentsOnTheInstalledExe) {
  const std::string exe = std::string(kFolder) + "\\tovrik-agent-tray.exe";
  EXPECT_EQ(installer::RestartCommand(exe, {}), "\"" + exe + "\"");
  // The folder C:\x is not part of the command. Only the arguments with a space are quoted here,
  // and the last backslash of "C:\my logs\" is doubled, since a single one would escape the
  // closing quote.
  EXPECT_EQ(installer::RestartCommand(exe, {"C:\\x", {"-port", "8731", "-origin", "https://a b.test",
                                                      "-log", "C:\\my logs\\"}}),
            "\"" + exe + "\" -port 8731 -origin \"https://a b.test\" -log \"C:\\my logs\\\\\"");

  const std::vector<Restart> kLists[] = {
      {},
      {{"C:\\Users\\Zoë", {}}},
      {{"C:\\w", {"-port", "8731", "-origin", "https://a b.test", ""}},
       {"", {"-key", "C:\\k\\agent-key.pem"}}},  // an empty folder and an empty argument survive
  };
  for (const auto& list : kLists) {
    const auto back = installer::DecodeRestarts(installer::EncodeRestarts(list));
    ASSERT_EQ(back.size(), list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(back[i].directory, list[i].directory);
      EXPECT_EQ(back[i].args, list[i].args);
    }
  }
  // A line break cannot split a value into two.
  const auto split = installer::DecodeRestarts(installer::EncodeRestarts({{"C:\\w", {"a\nb\r"}}}));
  ASSERT_EQ(split.size(), 1u);
  EXPECT_EQ(split[0].args, std::vector<std::string>{"ab"});
  // Damaged text: whole records only.
  for (const char* bad : {"", "=C:\\w\n=-port", "=C:\\w\n=-port\n", "junk\n\n", "\n\n"}) {
    SCOPED_TRACE(bad);
    // The two texts that begin with "=" end before the empty line that closes a record, "junk"
    // lacks the leading "=", and empty lines alone open no record.
    EXPECT_TRUE(installer::DecodeRestarts(bad).empty());
  }
  // The record for C:\a is closed before "x" is met, so it survives; the one for C:\b is still
  // open and is lost.
  EXPECT_EQ(installer::DecodeRestarts("=C:\\a\n\n=C:\\b\nx\n\n").size(), 1u);
}

TEST(SignInTest, UpgradeWritesBackWhatTheRemovalTook) {
  const SignInValues none{};
  const std::string run = "\"" + std::string(kFolder) + "\\tovrik-agent-tray.exe\" -port 8731";
  // Bytes such as 0 and 0xc0 check that each becomes two hex digits, "00" and "c0"; a lost leading
  // zero would shift the rest.
  const std::vector<std::uint8_t> off = {3, 0, 0, 0, 0xc0, 0xff, 0xee, 0, 0, 0, 0, 0};
  const std::vector<std::uint8_t> on = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const struct {
    const char* name;
    SignInValues before, after, want;
  } kCases[] = {
      {"off stays off", none, none, none},
      {"on, both taken", {run, on}, none, {run, on}},
      {"on, no switch yet", {run, std::nullopt}, none, {run, std::nullopt}},
      {"off in Task Manager stays off", {run, off}, none, {run, off}},
      {"the removal kept them (real Windows)", {run, off}, {run, off}, none},
      {"only the Run value taken", {run, off}, {std::nullopt, off}, {run, std::nullopt}},
      {"changed meanwhile: left alone", {run, on}, {"\"C:\\x.exe\"", on}, none},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(installer::SignInToRestore(c.before, c.after), c.want);
    // What Prepare noted reaches Finish through a property.
    EXPECT_EQ(installer::DecodeSignIn(installer::EncodeSignIn(c.before)), c.before);
  }
  for (const char* bad : {"", "junk", "=x", "=x\t=abc", "=x\t=zz", "x\t-", "-\t"}) {
    SCOPED_TRACE(bad);
    // The first three have no tab, "=abc" has an odd count of digits, "=zz" is not hex, "x" lacks
    // its "=", and the last has nothing after the tab. The two rows with bad hex carry a
    // well-formed command, which must be dropped too.
    EXPECT_EQ(installer::DecodeSignIn(bad), none);
  }
}

TEST(SignInTest, UninstallRemovesOnlyItsOwn) {
  const std::string folder = kFolder;
  const std::vector<std::uint8_t> off = {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The unquoted row builds "C:\a.exe" from the first two characters of the folder, so its program
  // lies in the drive's root, not in the install folder. Without a command the switch alone
  // decides: false when it is absent too, true when it is left.
  const struct {
    const char* name;
    SignInValues v;
    bool want;
  } kCases[] = {
      {"nothing there", {}, false},
      {"the installed agent", {"\"" + folder + "\\tovrik-agent-tray.exe\" -port 8731", off}, true},
      {"unquoted", {folder.substr(0, 2) + "\\a.exe", std::nullopt}, false},
      {"a zip's agent elsewhere", {"\"C:\\Users\\Zoë\\Downloads\\t\\tovrik-agent-tray.exe\"", off}, false},
      {"only the switch left", {std::nullopt, off}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(installer::RemovesSignIn(c.v, folder), c.want);
  }
}

}  // namespace
