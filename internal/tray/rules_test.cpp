#include "tray/rules.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>
#endif

#include <string>
#include <vector>

namespace {

using tray::SignIn;

constexpr const char* kExe = "C:\\Users\\Zoë\\Tovrik agent\\tovrik-agent-tray.exe";

// The quoting is what Windows' own parser reads back: checked against
// CommandLineToArgvW in the Windows build (under Wine), against the
// expected text everywhere.
TEST(RunCommandTest, ArgumentsSurviveWindowsParsing) {
  const struct {
    std::string arg;
    std::string want;
  } kCases[] = {
      {"8731", "8731"},
      {"https://x.test", "https://x.test"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\", "C:\\dir\\"},                       // no quoting: backslashes stay
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},           // doubled before the closing quote
      {"a\\\"b", "\"a\\\\\\\"b\""},                      // a backslash before a quote
      {"a\\\\b c", "\"a\\\\b c\""},                      // backslashes not before a quote
      {"陈 Zoë", "\"陈 Zoë\""},
  };
  std::vector<std::string> args;
  std::string want = std::string("\"") + kExe + "\"";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(tray::QuoteArgument(c.arg), c.want);
    args.push_back(c.arg);
    want += " " + c.want;
  }
  auto cmd = tray::RunCommand(kExe, args);
  ASSERT_TRUE(cmd) << cmd.error().Text();
  EXPECT_EQ(*cmd, want);
  EXPECT_EQ(tray::CommandProgram(*cmd), kExe);
#ifdef _WIN32
  const int need = MultiByteToWideChar(CP_UTF8, 0, cmd->c_str(), -1, nullptr, 0);
  std::wstring wide(need, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, cmd->c_str(), -1, wide.data(), need);
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(wide.c_str(), &n);
  ASSERT_NE(argv, nullptr);
  ASSERT_EQ(n, static_cast<int>(args.size()) + 1);
  for (int i = 0; i < n; ++i) {
    const int len = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string got(len - 1, '\0');
    WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, got.data(), len, nullptr, nullptr);
    EXPECT_EQ(got, i == 0 ? std::string(kExe) : args[i - 1]) << i;
  }
  LocalFree(argv);
#endif
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Windows runs at most 260 characters of a Run value, counted in UTF-16.
TEST(RunCommandTest, RefusedPastTheLimit) {
  // "C:\a.exe" quoted and " -key " take 16 characters; the key the rest.
  const struct {
    const char* name;
    std::string key;
    bool ok;
  } kCases[] = {
      {"exactly 260", repeat("k", 244), true},
      {"261", repeat("k", 245), false},
      {"two-byte letters count once", repeat("é", 244), true},
      {"beyond the BMP counts twice", repeat("k", 242) + "😀", true},
      {"and makes 261", repeat("k", 243) + "😀", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto cmd = tray::RunCommand("C:\\a.exe", {"-key", c.key});
    EXPECT_EQ(static_cast<bool>(cmd), c.ok);
    if (!cmd) {
      EXPECT_NE(cmd.error().Text().find("would be 261 characters long"), std::string::npos)
          << cmd.error().Text();
    }
  }
}

// Task Manager's switch is the low bit of its value's first byte; what
// follows (a time) does not count.
TEST(SignInTest, TaskManagerSwitch) {
  using Bytes = std::vector<std::uint8_t>;
  const struct {
    const char* name;
    std::optional<Bytes> approved;
    bool on;
  } kCases[] = {
      {"absent", std::nullopt, true},
      {"empty", Bytes{}, true},
      {"02", Bytes{0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
      {"06", Bytes{0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
      {"00", Bytes{0x00}, true},
      {"03", Bytes{0x03, 0, 0, 0, 0x10, 0x20, 0x30, 0x40, 0, 0, 0, 0}, false},
      {"07", Bytes{0x07, 0, 0, 0, 0x10, 0x20, 0x30, 0x40, 0, 0, 0, 0}, false},
      {"01", Bytes{0x01}, false},
      {"02, then an odd byte", Bytes{0x02, 0x03}, true},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(tray::StartupApproved(c.approved), c.on) << c.name;
  }
}

// What the registry's two values mean for the agent at kExe, and what the
// menu shows and a click on its item does.
TEST(SignInTest, StateFromTheRegistry) {
  const std::string ours = std::string("\"") + kExe + "\" -port 8731";
  const std::vector<std::uint8_t> on = {0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<std::uint8_t> off = {0x03, 0, 0, 0, 0x10, 0x20, 0x30, 0x40, 0, 0, 0, 0};
  using tray::Tick;
  const struct {
    const char* name;
    tray::SignInFacts facts;
    SignIn want;
    bool ticked;
    Tick tick;
  } kCases[] = {
      {"no Run value", {}, SignIn::kOff, false, Tick::kWrite},
      {"no Run value, a stale switch", {std::nullopt, off}, SignIn::kOff, false, Tick::kWrite},
      {"ours, no switch", {ours, std::nullopt}, SignIn::kOn, true, Tick::kRemove},
      {"ours, switch on", {ours, on}, SignIn::kOn, true, Tick::kRemove},
      // Unticking removes it with Task Manager's value, whatever that says.
      {"ours, switched off", {ours, off}, SignIn::kOffInTaskManager, true, Tick::kRemove},
      {"ours in another case and slashes",
       {"\"c:/users/ZOë/tovrik AGENT/Tovrik-Agent-Tray.EXE\"", on}, SignIn::kOn, true,
       Tick::kRemove},
      {"ours, unquoted", {"C:\\Tovrik\\tovrik-agent-tray.exe -port 1", on}, SignIn::kOtherProgram,
       false, Tick::kWrite},
      {"the folder moved", {"\"D:\\Old place\\tovrik-agent-tray.exe\"", on}, SignIn::kOtherProgram,
       false, Tick::kWrite},
      {"moved, and switched off", {"\"D:\\Old\\tovrik-agent-tray.exe\"", off},
       SignIn::kOtherProgram, false, Tick::kWrite},
      {"a longer name with ours as its start", {std::string("\"") + kExe + "x\"", on},
       SignIn::kOtherProgram, false, Tick::kWrite},
      {"empty command", {"", on}, SignIn::kOtherProgram, false, Tick::kWrite},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const SignIn got = tray::SignInOf(c.facts, kExe);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(tray::SignInTicked(got), c.ticked);
    EXPECT_EQ(tray::TickAction(got), c.tick);
    // The menu says why Windows will not start what is set.
    EXPECT_EQ(tray::SignInNote(got).empty(), got == SignIn::kOn || got == SignIn::kOff);
  }
  EXPECT_TRUE(tray::SignInOf({"\"C:\\Tovrik\\tovrik-agent-tray.exe\" -port 1", on},
                             "C:\\Tovrik\\tovrik-agent-tray.exe") == SignIn::kOn);
}

TEST(MenuTextTest, WhatIsUnderWay) {
  const struct {
    int relays, pairings;
    const char* want;
  } kCases[] = {
      {0, 0, "No phone connected"},
      {1, 0, "1 phone connected"},
      {2, 0, "2 phones connected"},
      {0, 1, "Pairing with a phone"},
      {0, 2, "2 pairings under way"},
      {3, 1, "3 phones connected, pairing with a phone"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(tray::ActivityText(c.relays, c.pairings), c.want);
  }
}

// Another signed-in user's agent is named only when the sessions are known
// and differ (Wine, for one, never names the owner).
TEST(PortHeldTest, OtherSessionOnlyWhenKnownAndDifferent) {
  const struct {
    std::optional<std::uint32_t> owner, ours;
    bool said;
  } kCases[] = {
      {2, 1, true}, {1, 1, false}, {std::nullopt, 1, false}, {2, std::nullopt, false},
  };
  for (const auto& c : kCases) {
    const std::string hint = tray::OtherSessionHint(8730, c.owner, c.ours);
    EXPECT_EQ(!hint.empty(), c.said) << hint;
    if (c.said) {
      EXPECT_NE(hint.find("Port 8730 is held by another user"), std::string::npos);
      EXPECT_NE(hint.find("-port"), std::string::npos);
    }
  }
}

// The notification area cuts texts at fixed lengths (in UTF-16): the
// tooltip 127, a notification's title 63 and its text 255.
TEST(MenuTextTest, TextsFitTheNotificationArea) {
  EXPECT_EQ(tray::Tooltip("1.2.0", 8730), "Tovrik agent 1.2.0 on port 8730");
  EXPECT_LE(tray::Tooltip("10.20.300-beta.4+abcdef0", 65535).size(), 127u);
  auto tooLong = tray::RunCommand(std::string(300, 'x'), {});
  ASSERT_FALSE(tooLong);
  for (const tray::Notice& n : {tray::AlreadyRunning(), tray::TaskManagerNotice(),
                                tray::CommandTooLongNotice(tooLong.error().Text())}) {
    SCOPED_TRACE(n.title);
    EXPECT_LE(n.title.size(), 63u);
    EXPECT_LE(n.text.size(), 255u);
  }
}

}  // namespace
