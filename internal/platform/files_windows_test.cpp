// The Windows branch of files.hpp, run under Wine by the Windows test
// build: owner-only descriptors, and Windows' error texts in UTF-8.
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/sockets.hpp"

#include "support/system.hpp"

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <boost/system/error_code.hpp>

#include <filesystem>
#include <iostream>
#include <string>

namespace {

// The SID of the user this test runs as, in its string form.
std::string userSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD n = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &n);
  std::string buf(n, '\0');
  LPSTR sid = nullptr;
  std::string out;
  if (GetTokenInformation(token, TokenUser, buf.data(), n, &n) &&
      ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) {
    out = sid;
    LocalFree(sid);
  }
  CloseHandle(token);
  return out;
}

// A protected DACL (nothing inherited) with one entry: full access for
// this user and nobody else.
void expectOwnerOnly(PSECURITY_DESCRIPTOR sd) {
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  ASSERT_TRUE(present && dacl);
  ASSERT_EQ(dacl->AceCount, 1);
  ACCESS_ALLOWED_ACE* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, reinterpret_cast<void**>(&ace)));
  EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(ace->Mask & FILE_ALL_ACCESS, static_cast<DWORD>(FILE_ALL_ACCESS));
  LPSTR sid = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidA(&ace->SidStart, &sid));
  EXPECT_EQ(std::string(sid), userSid());
  LocalFree(sid);
}

TEST(OwnerOnlyTest, DescriptorGrantsTheUserAlone) {
  const std::string sddl = platform::OwnerOnlySddl();
  ASSERT_FALSE(sddl.empty());
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                                   &sd, nullptr));
  expectOwnerOnly(sd);
  LocalFree(sd);
}

TEST(OwnerOnlyTest, KeyDirectoryAndFileCarryTheDescriptor) {
  const auto base = std::filesystem::temp_directory_path() /
                    ("platform_test_" + std::to_string(GetCurrentProcessId()));
  const std::string dir = (base / "a" / ".tovrik").string();
  const std::string file = dir + "\\agent-key.pem";
  ASSERT_FALSE(platform::MakeDirs(dir));
  ASSERT_FALSE(platform::PublishFileOwnerOnly(file, "secret\n"));
  auto back = platform::ReadFile(file);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "secret\n");
  if (!testsupport::UnderWine()) {
    for (const std::string& p : {dir, file}) {
      SCOPED_TRACE(p);
      PSECURITY_DESCRIPTOR sd = nullptr;
      std::wstring wide(p.begin(), p.end());
      ASSERT_EQ(GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, nullptr, nullptr, &sd),
                static_cast<DWORD>(ERROR_SUCCESS));
      expectOwnerOnly(sd);
      LocalFree(sd);
    }
  }
  // The owner can still remove what it made.
  std::error_code ec;
  std::filesystem::remove_all(base, ec);
  EXPECT_FALSE(ec) << ec.message();
  if (testsupport::UnderWine()) {
    std::cout << "under Wine, which keeps no ACL set on a file, the ACL was not read back\n";
  }
}

// Windows' own error texts reach the agent in UTF-8, whatever the ANSI code
// page: Boost's text for a number is Windows' UTF-16 message in UTF-8, and
// so are the platform layer's errors. Under Wine the test runs in a French
// locale (see CMakeLists.txt), whose accents the ANSI code page (1252 there)
// would turn into other bytes.
TEST(ErrorTextTest, SystemMessagesAreUtf8) {
  bool accented = false;
  for (const DWORD code : {DWORD(ERROR_ACCESS_DENIED), DWORD(ERROR_SHARING_VIOLATION),
                           DWORD(ERROR_FILE_EXISTS)}) {
    SCOPED_TRACE(code);
    wchar_t* w = nullptr;
    ASSERT_NE(FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                             reinterpret_cast<wchar_t*>(&w), 0, nullptr),
              0u);
    std::string want(4 * wcslen(w) + 1, '\0');
    want.resize(WideCharToMultiByte(CP_UTF8, 0, w, -1, want.data(), int(want.size()), nullptr,
                                    nullptr) - 1);
    LocalFree(w);
    while (!want.empty() && (want.back() == '\n' || want.back() == '\r')) want.pop_back();
    if (!want.empty() && want.back() == '.') want.pop_back();
    for (unsigned char c : want) accented = accented || c >= 0x80;
    EXPECT_EQ(boost::system::error_code(int(code), boost::system::system_category()).message(),
              want);
    if (code == ERROR_ACCESS_DENIED) {
      const auto dir = std::filesystem::temp_directory_path() /
                       ("platform_test_dir_" + std::to_string(GetCurrentProcessId()));
      std::filesystem::create_directories(dir);
      auto read = platform::ReadFile(dir.string());  // a folder: access denied
      std::filesystem::remove(dir);
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().Text(), "open " + dir.string() + ": " + want);
    }
  }
  if (testsupport::UnderWine()) {
    EXPECT_TRUE(accented) << "Wine gave no French messages: the check saw only ASCII";
  }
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
