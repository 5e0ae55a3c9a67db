// The Windows branch of the platform layer, run under Wine by the Windows
// test build. What Wine cannot show (a real console's close, log-off and
// shutdown events) is checked here through the mapping the handler uses.
#include "platform/platform.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <aclapi.h>
#include <iphlpapi.h>
#include <sddl.h>

#include <boost/system/error_code.hpp>

#include <filesystem>
#include <iostream>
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

// Wine keeps no ACLs of its own on files: what it reports back is not what
// was set.
bool underWine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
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
  if (!underWine()) {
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
  if (underWine()) {
    std::cout << "under Wine, which keeps no ACL set on a file, the ACL was not read back\n";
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
  if (underWine()) {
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

// What SetKeepAlive hands to Windows: the same 1 s, 1 s and 10 probes as
// elsewhere, and unacknowledged data bounded by 11 s. Checked here because
// Wine can show neither the probe count nor TCP_MAXRT (below).
TEST(SetKeepAliveTest, ValuesHandedToWindows) {
  using platform::WindowsKeepAlive;
  const struct {
    platform::KeepAlive k;
    WindowsKeepAlive want;
  } kCases[] = {
      {{}, {1000, 1000, 10, 11}},
      {{std::chrono::seconds(4), std::chrono::seconds(2), 3}, {4000, 2000, 3, 10}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(platform::WindowsKeepAliveValues(c.k), c.want);
  }
}

// Windows reports a peer that stopped answering by Winsock numbers, and
// through a completion port by the Win32 numbers of the system's status.
TEST(IsPeerGoneTest, WindowsNumbers) {
  auto sys = [](int v) {
    return std::error_code(boost::system::error_code(v, boost::system::system_category()));
  };
  const struct {
    std::error_code ec;
    bool want;
  } kCases[] = {
      {sys(WSAETIMEDOUT), true},
      {sys(WSAENETRESET), true},  // keepalive found the connection dead
      {sys(WSAECONNABORTED), true},
      {sys(WSAEHOSTUNREACH), true},
      {sys(ERROR_SEM_TIMEOUT), true},  // STATUS_IO_TIMEOUT from a completion port
      {sys(ERROR_HOST_UNREACHABLE), true},
      {sys(WSAECONNRESET), false},
      {sys(ERROR_NETNAME_DELETED), false},  // a reset, through a completion port
      {sys(ERROR_OPERATION_ABORTED), false},
      {std::error_code(ERROR_SEM_TIMEOUT, std::generic_category()), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.ec.value());
    EXPECT_EQ(platform::IsPeerGone(c.ec), c.want);
  }
}

DWORD option(SOCKET s, int level, int name, bool& readable) {
  DWORD v = 0;
  int n = sizeof v;
  readable = getsockopt(s, level, name, reinterpret_cast<char*>(&v), &n) == 0;
  return v;
}

// The options as the socket holds them. Windows reads every one back. Wine 8
// keeps SIO_KEEPALIVE_VALS (its idle time and interval go to the host's
// socket) but reads none of the TCP options back, and refuses TCP_MAXRT.
TEST(SetKeepAliveTest, SocketHoldsTheValues) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acc(io, {boost::asio::ip::address_v4::loopback(), 0});
  boost::asio::ip::tcp::socket s(io);
  s.connect(acc.local_endpoint());
  const common::Error err = platform::SetKeepAlive(s);
  if (underWine()) {
    EXPECT_NE(err.Text().find("setsockopt TCP_MAXRT"), std::string::npos) << err.Text();
  } else {
    EXPECT_FALSE(err) << err.Text();
  }

  const struct {
    const char* name;
    int level, option;
    DWORD want;
  } kOptions[] = {
      {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 1},
      {"TCP_KEEPIDLE", IPPROTO_TCP, 3, 1},    // seconds
      {"TCP_KEEPINTVL", IPPROTO_TCP, 17, 1},  // seconds
      {"TCP_KEEPCNT", IPPROTO_TCP, 16, 10},
      {"TCP_MAXRT", IPPROTO_TCP, 5, 11},      // seconds
  };
  for (const auto& o : kOptions) {
    SCOPED_TRACE(o.name);
    bool readable = false;
    const DWORD got = option(s.native_handle(), o.level, o.option, readable);
    EXPECT_TRUE(readable || (underWine() && o.level == IPPROTO_TCP));
    if (readable) {
      EXPECT_EQ(got, o.want);
    }
  }
}

// The TCP table and the check on a real loopback connection of this
// process. Real Windows lists both ends under this process, so the check
// finds its own user. Wine 8 lists both ends but names no process for the
// accepted one: the check says it cannot tell, and from then on answers so
// without reading the table again, even for endpoints of no connection.
TEST(LoopbackPeerUserTest, OwnConnection) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  asio::io_context io;
  tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
  tcp::socket client(io);
  client.connect(acc.local_endpoint());
  tcp::socket accepted = acc.accept();
  const tcp::endpoint agentEnd = accepted.local_endpoint(), peer = accepted.remote_endpoint();

  auto rows = platform::TcpOwnerRows(platform::TcpRows::kAll);
  ASSERT_TRUE(rows) << rows.error().Text();
  int listener = 0, agentRows = 0, peerRows = 0;
  for (const platform::TcpOwnerRow& r : *rows) {
    if (r.listening && r.local == acc.local_endpoint()) ++listener;
    if (r.local == agentEnd && r.remote == peer) {
      ++agentRows;
      EXPECT_EQ(r.pid, underWine() ? 0 : GetCurrentProcessId());
    }
    if (r.local == peer && r.remote == agentEnd) ++peerRows;
  }
  EXPECT_EQ(listener, 1);
  EXPECT_EQ(agentRows, 1);
  EXPECT_EQ(peerRows, 1);

  const tcp::endpoint nowhere{asio::ip::address_v4::loopback(), 1};
  if (underWine()) {
    EXPECT_EQ(platform::LoopbackPeerUser(agentEnd, peer), platform::PeerUser::kUnreported);
    EXPECT_EQ(platform::LoopbackPeerUser(agentEnd, nowhere), platform::PeerUser::kUnreported);
  } else {
    EXPECT_EQ(platform::LoopbackPeerUser(agentEnd, peer), platform::PeerUser::kSame);
    EXPECT_EQ(platform::LoopbackPeerUser(agentEnd, nowhere), platform::PeerUser::kUnknown);
  }
}

// The link media Windows' adapter numbers stand for: what the diagnosis
// judges an adapter's kind from, with its names and MAC, never its driver.
TEST(MediaFromWindowsTest, IfTypeAndTunnelType) {
  using platform::LinkMedia;
  const struct {
    unsigned long ifType, tunnelType;
    LinkMedia want;
  } kCases[] = {
      {IF_TYPE_ETHERNET_CSMACD, TUNNEL_TYPE_NONE, LinkMedia::kEthernet},  // also Hyper-V's vEthernet
      {IF_TYPE_IEEE80211, TUNNEL_TYPE_NONE, LinkMedia::kWifi},
      {IF_TYPE_SOFTWARE_LOOPBACK, TUNNEL_TYPE_NONE, LinkMedia::kLoopback},
      {IF_TYPE_PROP_VIRTUAL, TUNNEL_TYPE_NONE, LinkMedia::kTunnel},  // WireGuard, Wintun
      {IF_TYPE_PPP, TUNNEL_TYPE_NONE, LinkMedia::kTunnel},           // Windows' own VPN client
      {IF_TYPE_TUNNEL, TUNNEL_TYPE_TEREDO, LinkMedia::kTunnel},
      {IF_TYPE_ETHERNET_CSMACD, TUNNEL_TYPE_DIRECT, LinkMedia::kTunnel},
      {IF_TYPE_OTHER, TUNNEL_TYPE_NONE, LinkMedia::kOther},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.ifType);
    EXPECT_EQ(platform::MediaFromWindows(c.ifType, c.tunnelType), c.want);
  }
}

// The network list and the firewall answer without hanging or failing the
// program. Under Wine they are stand-ins: every network is "Public" but has
// no name (the diagnosis then reports its category as unknown), and the
// firewall answers E_NOTIMPL; what Windows itself answers is judged by the
// tables of diagnose_test.
TEST(SecurityFactsTest, ReadWhatTheSystemAnswers) {
  const auto f = platform::ReadSecurityFacts();
  EXPECT_TRUE(f.windows);
  std::cout << "network list 0x" << std::hex << static_cast<std::uint32_t>(f.hrNetworkList)
            << ", firewall 0x" << static_cast<std::uint32_t>(f.hrFirewall) << ", profiles 0x"
            << static_cast<std::uint32_t>(f.hrProfiles) << ", rules 0x"
            << static_cast<std::uint32_t>(f.hrRules) << std::dec << "; " << f.categories.size()
            << " network-adapter pairs\n";
  if (!underWine()) return;
  for (const auto& c : f.categories) {
    EXPECT_LT(c.hrName, 0) << "Wine names its networks now: is their category still a stand-in?";
  }
  EXPECT_EQ(f.hrProfiles, platform::win::kENotImpl);
}

}  // namespace
