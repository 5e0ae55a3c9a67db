// Windows branch of the platform layer, written against the Win32 API.
#include "platform/platform.hpp"

#include <boost/asio/post.hpp>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <mstcpip.h>
#include <shlobj.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

// Socket options of Windows 10 and later (ws2ipdef.h) that MinGW's headers
// lack; the numbers are Windows' own.
#ifndef TCP_MAXRT
#define TCP_MAXRT 5
#endif
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif

namespace platform {
namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string s(static_cast<size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

common::Error winError(DWORD err, const std::string& op, const std::string& path) {
  // Boost's system category reads Windows' own message for the number;
  // MinGW's std::system_category would show a C library text instead.
  std::error_code ec = boost::system::error_code(static_cast<int>(err), boost::system::system_category());
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  }
  return common::Error{ec, op + " " + path + ": " + ec.message()};
}

struct handleCloser {
  void operator()(HANDLE h) const noexcept {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, handleCloser>;

// The string form of the SID of the user this process runs as; empty when
// it cannot be read.
std::string currentUserSid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  Handle token(raw);
  DWORD n = 0;
  GetTokenInformation(raw, TokenUser, nullptr, 0, &n);
  std::vector<unsigned char> buf(n);
  if (n == 0 || !GetTokenInformation(raw, TokenUser, buf.data(), n, &n)) return {};
  LPWSTR sid = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) return {};
  std::string out = narrow(sid);
  LocalFree(sid);
  return out;
}

// Owner-only access for files and directories the agent creates: a
// protected DACL (nothing inherited) with full access for the user the
// agent runs as, and nobody else. Named by SID rather than as OWNER RIGHTS,
// which not every implementation of the API grants to the owner.
struct ownerOnly {
  SECURITY_ATTRIBUTES sa{};
  PSECURITY_DESCRIPTOR sd = nullptr;
  ownerOnly() {
    const std::string sddl = OwnerOnlySddl();
    if (sddl.empty()) return;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(sddl).c_str(), SDDL_REVISION_1,
                                                             &sd, nullptr)) {
      sa.nLength = sizeof sa;
      sa.lpSecurityDescriptor = sd;
      sa.bInheritHandle = FALSE;
    }
  }
  ~ownerOnly() {
    if (sd) LocalFree(sd);
  }
  ownerOnly(const ownerOnly&) = delete;
  ownerOnly& operator=(const ownerOnly&) = delete;
  // Null when the descriptor could not be made: callers then refuse to
  // create anything rather than leave the key readable by others.
  SECURITY_ATTRIBUTES* get() { return sd ? &sa : nullptr; }
};

// The console handler runs on a thread of its own; the watcher's state is
// shared with it under gMu. gDone is set once the watcher is gone.
std::mutex gMu;
std::function<void()>* gStop = nullptr;
boost::asio::io_context* gIo = nullptr;
bool gPosted = false;
HANDLE gDone = nullptr;

BOOL WINAPI consoleHandler(DWORD type) {
  const ConsoleEventAction action = ActionForConsoleEvent(type);
  if (action == ConsoleEventAction::kPassOn) return FALSE;
  HANDLE done = nullptr;
  {
    std::lock_guard lock(gMu);
    if (gIo && gStop && !gPosted) {
      gPosted = true;
      boost::asio::post(*gIo, *gStop);
    }
    done = gDone;
  }
  // Windows ends the process as soon as this returns for a closed window,
  // log-off or shutdown: let the agent finish winding down first (Windows
  // allows about five seconds).
  if (done && action == ConsoleEventAction::kStopAndHold) WaitForSingleObject(done, 4000);
  return TRUE;
}

}  // namespace

common::Result<std::string> HomeDir() {
  PWSTR path = nullptr;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path)) && path) {
    std::string s = narrow(path);
    CoTaskMemFree(path);
    if (!s.empty()) return s;
  }
  if (const char* h = std::getenv("USERPROFILE"); h && *h) return std::string(h);
  return common::Failure("%userprofile% is not defined");
}

std::string HostName() {
  wchar_t buf[256];
  DWORD n = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return {};
  return narrow(buf);
}

char PathSeparator() { return '\\'; }

std::vector<InterfaceAddr> InterfaceAddrs() {
  std::vector<InterfaceAddr> out;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int tries = 0; tries < 4 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                                             GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      InterfaceAddr ia;
      ia.ifName = narrow(a->FriendlyName);
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa->sa_family == AF_INET) {
        ia.ifIndex = a->IfIndex;
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
        ia.ip.assign(b, b + 4);
      } else if (sa->sa_family == AF_INET6) {
        ia.ifIndex = a->Ipv6IfIndex;
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        const auto* b = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
        ia.ip.assign(b, b + 16);
      } else {
        out.push_back(std::move(ia));
        continue;
      }
      ia.isIP = true;
      ia.mask.assign(ia.ip.size(), 0);
      unsigned bits = u->OnLinkPrefixLength;
      for (size_t i = 0; i < ia.mask.size() && bits > 0; ++i) {
        unsigned take = bits >= 8 ? 8 : bits;
        ia.mask[i] = static_cast<std::uint8_t>(0xff00u >> take);
        bits -= take;
      }
      out.push_back(std::move(ia));
    }
  }
  return out;
}

common::Result<std::string> ReadFile(const std::string& path) {
  Handle h(CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) return winError(GetLastError(), "open", path);
  std::string data;
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) {
      return winError(GetLastError(), "read", path);
    }
    if (n == 0) break;
    data.append(buf, n);
  }
  return data;
}

common::Error MakeDirs(const std::string& dir) {
  ownerOnly acl;
  if (!acl.get()) return winError(GetLastError(), "mkdir (owner-only access)", dir);
  std::string cur;
  for (size_t pos = 0; pos <= dir.size();) {
    size_t next = dir.find_first_of("\\/", pos);
    if (next == std::string::npos) next = dir.size();
    cur = dir.substr(0, next);
    pos = next + 1;
    if (cur.empty() || (cur.size() == 2 && cur[1] == ':')) continue;  // root or drive
    if (CreateDirectoryW(widen(cur).c_str(), acl.get())) continue;
    DWORD err = GetLastError();
    if (err != ERROR_ALREADY_EXISTS) return winError(err, "mkdir", cur);
  }
  return {};
}

common::Error WriteFileOwnerOnly(const std::string& path, const std::string& data) {
  ownerOnly acl;
  if (!acl.get()) return winError(GetLastError(), "open (owner-only access)", path);
  Handle h(CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, acl.get(), CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) return winError(GetLastError(), "open", path);
  size_t off = 0;
  while (off < data.size()) {
    DWORD n = 0;
    if (!WriteFile(h.get(), data.data() + off, static_cast<DWORD>(data.size() - off), &n, nullptr)) {
      return winError(GetLastError(), "write", path);
    }
    off += n;
  }
  return {};
}

bool ListenerMayReuseAddress() { return false; }

WindowsKeepAlive WindowsKeepAliveValues(const KeepAlive& k) {
  WindowsKeepAlive w;
  w.idleMs = static_cast<unsigned long>(std::chrono::milliseconds(k.idle).count());
  w.intervalMs = static_cast<unsigned long>(std::chrono::milliseconds(k.interval).count());
  w.probes = static_cast<unsigned long>(k.probes);
  w.maxRtSeconds = static_cast<unsigned long>(
      std::chrono::ceil<std::chrono::seconds>(k.UnackedLimit()).count());
  return w;
}

common::Error SetKeepAlive(boost::asio::ip::tcp::socket& sock, const KeepAlive& k) {
  const SOCKET s = sock.native_handle();
  const WindowsKeepAlive w = WindowsKeepAliveValues(k);
  common::Error first;
  const auto fail = [&](const char* what) {
    if (!first) first = winError(static_cast<DWORD>(WSAGetLastError()), "setsockopt", what);
  };
  // SIO_KEEPALIVE_VALS rather than the TCP_KEEPIDLE and TCP_KEEPINTVL
  // options: every Windows the agent runs on has it (the options came with
  // Windows 10 1709), and it takes milliseconds. It sends 10 probes.
  tcp_keepalive vals{};
  vals.onoff = 1;
  vals.keepalivetime = w.idleMs;
  vals.keepaliveinterval = w.intervalMs;
  DWORD returned = 0;
  if (WSAIoctl(s, SIO_KEEPALIVE_VALS, &vals, sizeof vals, nullptr, 0, &returned, nullptr,
               nullptr) != 0) {
    fail("SIO_KEEPALIVE_VALS");
  }
  // The count, where the system lets it be set; elsewhere it is 10.
  const DWORD probes = w.probes;
  setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char*>(&probes), sizeof probes);
  // Unacknowledged data: retransmissions end after this many seconds.
  const DWORD maxrt = w.maxRtSeconds;
  if (setsockopt(s, IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<const char*>(&maxrt),
                 sizeof maxrt) != 0) {
    fail("TCP_MAXRT");
  }
  return first;
}

bool IsPeerGone(const std::error_code& ec) noexcept {
  if (!common::IsSystemError(ec)) return false;
  if (ec == std::errc::timed_out || ec == std::errc::host_unreachable ||
      ec == std::errc::network_unreachable || ec == std::errc::network_reset ||
      ec == std::errc::connection_aborted) {
    return true;
  }
  // What a completion port reports for the same failures (the system's
  // status codes turned into Win32 errors, which Boost does not map):
  // ERROR_SEM_TIMEOUT is an I/O time-out, retransmissions or keepalive.
  static const std::error_category& boostSystem =
      std::error_code(boost::system::error_code(0, boost::system::system_category())).category();
  if (ec.category() != boostSystem && ec.category() != std::system_category()) return false;
  switch (ec.value()) {
    case ERROR_SEM_TIMEOUT:
    case ERROR_HOST_UNREACHABLE:
    case ERROR_NETWORK_UNREACHABLE:
      return true;
  }
  return false;
}

std::string OwnerOnlySddl() {
  const std::string sid = currentUserSid();
  return sid.empty() ? std::string() : "D:P(A;OICI;FA;;;" + sid + ")";
}

ConsoleEventAction ActionForConsoleEvent(unsigned long type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return ConsoleEventAction::kStop;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return ConsoleEventAction::kStopAndHold;
    default:
      return ConsoleEventAction::kPassOn;
  }
}

struct StopRequests::state {
  std::function<void()> onStop;
};

StopRequests::StopRequests(boost::asio::io_context& io, std::function<void()> onStop)
    : state_(std::make_unique<state>()) {
  state_->onStop = std::move(onStop);
  {
    std::lock_guard lock(gMu);
    gIo = &io;
    gStop = &state_->onStop;
    gPosted = false;
    // Manual reset and never closed: a handler may still be waiting on it
    // when the process ends.
    if (!gDone) gDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (gDone) ResetEvent(gDone);
  }
  SetConsoleCtrlHandler(consoleHandler, TRUE);
}

StopRequests::~StopRequests() {
  std::lock_guard lock(gMu);
  gIo = nullptr;
  gStop = nullptr;
  if (gDone) SetEvent(gDone);
}

}  // namespace platform
