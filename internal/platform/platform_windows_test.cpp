// The Windows branch of the platform layer, run under Wine by the Windows
// test build. What Wine cannot show (a real console's close, log-off and
// shutdown events) is checked here through the mapping the handler uses.
#include "platform/platform.hpp"

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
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

// The DACL on `path`: protected (nothing inherited), one entry, full access
// for the object's owner and nobody else.
void expectOwnerOnly(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring wide(path.begin(), path.end());
  ASSERT_EQ(GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 1);
  ACCESS_ALLOWED_ACE* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, reinterpret_cast<void**>(&ace)));
  EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(ace->Mask & FILE_ALL_ACCESS, static_cast<DWORD>(FILE_ALL_ACCESS));
  LPSTR sid = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidA(&ace->SidStart, &sid));
  EXPECT_STREQ(sid, "S-1-3-4");  // OWNER RIGHTS
  LocalFree(sid);
  LocalFree(sd);
}

TEST(OwnerOnlyTest, KeyDirectoryAndFileAreOwnerOnly) {
  const auto base = std::filesystem::temp_directory_path() /
                    ("platform_test_" + std::to_string(GetCurrentProcessId()));
  const std::string dir = (base / "a" / ".tovrik").string();
  const std::string file = dir + "\\agent-key.pem";
  ASSERT_FALSE(platform::MakeDirs(dir));
  ASSERT_FALSE(platform::WriteFileOwnerOnly(file, "secret\n"));
  auto back = platform::ReadFile(file);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "secret\n");
  expectOwnerOnly(dir);
  expectOwnerOnly(file);
  std::filesystem::remove_all(base);
}

TEST(PlatformTest, MissingFileAndHome) {
  auto missing = platform::ReadFile("C:\\no\\such\\dir\\agent-key.pem");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, std::errc::no_such_file_or_directory);
  EXPECT_EQ(missing.error().Text().rfind("open C:\\no\\such\\dir\\agent-key.pem: ", 0), 0u)
      << missing.error().Text();
  auto home = platform::HomeDir();
  ASSERT_TRUE(home);
  EXPECT_FALSE(home->empty());
  EXPECT_EQ(platform::PathSeparator(), '\\');
  EXPECT_FALSE(platform::ListenerMayReuseAddress());
}

}  // namespace
