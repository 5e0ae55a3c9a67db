// Windows branch of the platform layer, written against the Win32 API.
#include "platform/platform.hpp"
#include "platform/windows_shared.hpp"

#include <boost/asio/post.hpp>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <mstcpip.h>
#include <shellapi.h>
#include <shlobj.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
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

// UTF-8 to UTF-16. Nullopt for bytes that are not UTF-8: a path must never
// silently name another file, as it would with U+FFFD in place of them.
std::optional<std::wstring> widen(std::string_view s) {
  if (s.empty()) return std::wstring();
  const int len = static_cast<int>(s.size());
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), len, nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), len, w.data(), n);
  return w;
}

// UTF-8 to UTF-16 for text shown to a person: bad bytes show as U+FFFD.
std::wstring widenForDisplay(std::string_view s) {
  if (s.empty()) return {};
  const int len = static_cast<int>(s.size());
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), len, nullptr, 0);
  std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), len, w.data(), n);
  return w;
}

// UTF-16 to UTF-8. With `strict`, nullopt for an unpaired surrogate (which
// has no UTF-8 form); otherwise it becomes U+FFFD.
std::optional<std::string> narrow(std::wstring_view w, bool strict) {
  if (w.empty()) return std::string();
  const DWORD flags = strict ? WC_ERR_INVALID_CHARS : 0;
  const int len = static_cast<int>(w.size());
  int n = WideCharToMultiByte(CP_UTF8, flags, w.data(), len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::nullopt;
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, flags, w.data(), len, s.data(), n, nullptr, nullptr);
  return s;
}

std::string narrow(const wchar_t* w) { return narrow(w ? w : L"", false).value_or(""); }

// Text as Windows writes it to a file or pipe: each line feed as CR LF.
std::string withCrLf(std::string_view text) {
  std::string crlf;
  crlf.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) crlf += '\r';
    crlf += text[i];
  }
  return crlf;
}

// Writes all of `data` to the file or pipe `h`.
bool writeAll(HANDLE h, std::string_view data) {
  for (size_t off = 0; off < data.size();) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1 << 20));
    if (!WriteFile(h, data.data() + off, chunk, &n, nullptr)) return false;
    off += n;
  }
  return true;
}

common::Error winError(DWORD err, const std::string& op, const std::string& path) {
  // Boost's system category reads Windows' own message for the number, in
  // UTF-8 (the build defines BOOST_SYSTEM_USE_UTF8); MinGW's
  // std::system_category would show a C library text instead, and MSVC's
  // one the ANSI code page. So the text comes from the Boost code itself.
  const boost::system::error_code bec(static_cast<int>(err), boost::system::system_category());
  std::error_code ec = bec;
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  } else if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) {
    ec = std::make_error_code(std::errc::file_exists);
  }
  return common::Error{ec, op + " " + path + ": " + bec.message()};
}

// A path whose bytes are not UTF-8 (it can only have come from outside).
common::Error badPath(const std::string& op, const std::string& path) {
  return common::Error{std::make_error_code(std::errc::illegal_byte_sequence),
                       op + " " + path + ": the name is not valid UTF-8"};
}

// The directory part of `path` ("." when there is none) and the name.
std::pair<std::string, std::string> splitPath(const std::string& path) {
  const size_t cut = path.find_last_of("\\/");
  if (cut == std::string::npos) return {".", path};
  return {path.substr(0, cut == 0 ? 1 : cut), path.substr(cut + 1)};
}

// The prefix of every temporary file PublishFileOwnerOnly makes for `name`.
std::string temporaryPrefix(const std::string& name) { return name + ".tmp-"; }

// A name part unlikely to be in use: the process, a counter, the clock.
std::string uniqueSuffix() {
  static std::atomic<unsigned> counter{0};
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lx-%x-%llx", static_cast<unsigned long>(GetCurrentProcessId()),
                counter++, static_cast<unsigned long long>(now.QuadPart));
  return buf;
}

std::uint64_t fileTime(const FILETIME& t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

struct handleCloser {
  void operator()(HANDLE h) const noexcept {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, handleCloser>;

// The string form of the SID of the user `token` (TOKEN_QUERY access)
// stands for; empty when it cannot be read.
std::string tokenUserSid(HANDLE token) {
  DWORD n = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &n);
  std::vector<unsigned char> buf(n);
  if (n == 0 || !GetTokenInformation(token, TokenUser, buf.data(), n, &n)) return {};
  LPWSTR sid = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) return {};
  std::string out = narrow(sid);
  LocalFree(sid);
  return out;
}

// The string form of the SID of the user this process runs as; empty when
// it cannot be read.
std::string currentUserSid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  Handle token(raw);
  return tokenUserSid(raw);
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
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(widenForDisplay(sddl).c_str(), SDDL_REVISION_1,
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

bool IsWindows() { return true; }

common::Result<std::vector<std::string>> Arguments(int, char**) {
  int n = 0;
  LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!wargv) return winError(GetLastError(), "read", "the command line");
  std::unique_ptr<LPWSTR, decltype(&LocalFree)> owner(wargv, &LocalFree);
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i) {
    auto arg = narrow(wargv[i], true);
    if (!arg) {
      return common::Failure("argument " + std::to_string(i) + " is not valid Unicode: " +
                             narrow(wargv[i]));
    }
    out.push_back(std::move(*arg));
  }
  return out;
}

std::optional<std::string> GetEnv(const char* name) {
  const std::wstring wname = widenForDisplay(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  if (n == 0 || n >= value.size()) return std::nullopt;  // unset, or changed meanwhile
  value.resize(n);
  return narrow(value.c_str());
}

namespace {

// A folder of the user's as Windows knows it, else as the environment
// variable `env` names it; `missing` when neither says.
common::Result<std::string> knownFolder(REFKNOWNFOLDERID id, const char* env, const char* missing) {
  PWSTR path = nullptr;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path)) && path) {
    auto s = narrow(path, true);
    CoTaskMemFree(path);
    if (s && !s->empty()) return *s;
  }
  if (auto v = GetEnv(env)) return *v;
  return common::Failure(missing);
}

}  // namespace

common::Result<std::string> HomeDir() {
  return knownFolder(FOLDERID_Profile, "USERPROFILE", "%userprofile% is not defined");
}

std::string HomeDirText() { return "%USERPROFILE%"; }

std::string HostName() {
  wchar_t buf[256];
  DWORD n = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return {};
  return narrow(buf);
}

char PathSeparator() { return '\\'; }

std::string windows_shared::Narrow(const wchar_t* w) { return narrow(w); }

std::vector<unsigned char> windows_shared::AdapterList(unsigned long flags) {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int tries = 0; tries < 4 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return {};
  return buf;
}

std::vector<InterfaceAddr> InterfaceAddrs() {
  std::vector<InterfaceAddr> out;
  const auto buf = windows_shared::AdapterList(GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                                               GAA_FLAG_SKIP_DNS_SERVER);
  if (buf.empty()) return out;
  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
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
  const auto wpath = widen(path);
  if (!wpath) return badPath("open", path);
  Handle h(CreateFileW(wpath->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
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
    const auto wcur = widen(cur);
    if (!wcur) return badPath("mkdir", cur);
    if (CreateDirectoryW(wcur->c_str(), acl.get())) continue;
    DWORD err = GetLastError();
    if (err != ERROR_ALREADY_EXISTS) return winError(err, "mkdir", cur);
  }
  return {};
}

common::Error PublishFileOwnerOnly(const std::string& path, const std::string& data) {
  ownerOnly acl;
  if (!acl.get()) return winError(GetLastError(), "create (owner-only access)", path);
  const auto wpath = widen(path);
  if (!wpath) return badPath("create", path);
  const auto [dir, name] = splitPath(path);
  std::string tmp;
  std::wstring wtmp;
  Handle h;
  // CREATE_NEW: a name another writer holds is never shared; try another.
  for (int i = 0; i < 16; ++i) {
    tmp = dir + "\\" + temporaryPrefix(name) + uniqueSuffix();
    wtmp = widen(tmp).value_or(std::wstring());
    // No sharing while it is open: nobody reads a half-written key, and
    // nobody deletes it meanwhile.
    h.reset(CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, acl.get(), CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h.get() != INVALID_HANDLE_VALUE) break;
    const DWORD err = GetLastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) return winError(err, "create", tmp);
  }
  if (h.get() == INVALID_HANDLE_VALUE) return winError(ERROR_FILE_EXISTS, "create", tmp);
  common::Error err;
  for (size_t off = 0; off < data.size() && !err;) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1 << 20));
    if (!WriteFile(h.get(), data.data() + off, chunk, &n, nullptr)) {
      err = winError(GetLastError(), "write", tmp);
    }
    off += n;
  }
  if (!err && !FlushFileBuffers(h.get())) err = winError(GetLastError(), "flush", tmp);
  h.reset();
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the name exists:
  // a key another agent put there first is never replaced.
  if (!err && !MoveFileExW(wtmp.c_str(), wpath->c_str(), MOVEFILE_WRITE_THROUGH)) {
    err = winError(GetLastError(), "create", path);
  }
  if (err) DeleteFileW(wtmp.c_str());
  return err;
}

int RemoveStaleTemporaries(const std::string& path, std::chrono::seconds age) {
  const auto [dir, name] = splitPath(path);
  const auto wdir = widen(dir);
  const auto wprefix = widen(temporaryPrefix(name));
  if (!wdir || !wprefix) return 0;
  WIN32_FIND_DATAW found{};
  HANDLE f = FindFirstFileW((*wdir + L"\\" + *wprefix + L"*").c_str(), &found);
  if (f == INVALID_HANDLE_VALUE) return 0;
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const std::uint64_t cutoff =
      fileTime(now) - static_cast<std::uint64_t>(age.count()) * 10'000'000u;  // 100 ns units
  int removed = 0;
  do {
    const std::wstring_view fileName(found.cFileName);
    // The pattern also matches short (8.3) names: check the long one.
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        fileName.substr(0, wprefix->size()) != *wprefix ||
        fileTime(found.ftLastWriteTime) >= cutoff) {
      continue;
    }
    // A file still open for writing (no sharing) cannot be deleted.
    if (DeleteFileW((*wdir + L"\\" + std::wstring(fileName)).c_str())) ++removed;
  } while (FindNextFileW(f, &found));
  FindClose(f);
  return removed;
}

bool WriteStream(Stream s, std::string_view text) {
  // Looked up at every write: a test may redirect the stream meanwhile.
  HANDLE h = GetStdHandle(s == Stream::kOut ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  const std::string crlf = withCrLf(text);
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    // A console shows UTF-16 text as it is, whatever its code page.
    const std::wstring w = widenForDisplay(crlf);
    for (size_t off = 0; off < w.size();) {
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(w.size() - off, 4096));
      // Never split a surrogate pair between two writes.
      if (off + chunk < w.size() && IS_HIGH_SURROGATE(w[off + chunk - 1]) && chunk > 1) --chunk;
      DWORD n = 0;
      if (!WriteConsoleW(h, w.data() + off, chunk, &n, nullptr) || n == 0) return false;
      off += n;
    }
    return true;
  }
  return writeAll(h, crlf);
}

ConsoleFacts ReadConsoleFacts() {
  ConsoleFacts f;
  DWORD mode = 0;
  f.inputIsConsole = GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
  f.errorIsConsole = GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
  DWORD ids[8];
  f.processes = GetConsoleProcessList(ids, 8);  // the whole count, even past 8
  return f;
}

void WaitForEnter() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (in == nullptr || in == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &mode)) return;
  // Keys pressed before the message appeared must not close the window.
  FlushConsoleInputBuffer(in);
  SetConsoleMode(in, mode | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT);
  wchar_t buf[256];
  // Line input: a read returns once Enter is pressed (a longer line comes
  // in pieces, the last holding the line end).
  for (;;) {
    DWORD n = 0;
    if (!ReadConsoleW(in, buf, 256, &n, nullptr) || n == 0) return;
    if (std::wstring_view(buf, n).find_first_of(L"\r\n") != std::wstring_view::npos) return;
  }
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

bool UnackedLimitNeedsFitting() { return false; }

common::Error FitUnackedLimit(boost::asio::ip::tcp::socket&, const KeepAlive&, bool&) { return {}; }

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

// --- The log file, and what the windowless agent asks of the system ---------

struct AppendFile::state {
  Handle file;
  std::uint64_t size = 0;
};

AppendFile::AppendFile(std::unique_ptr<state> s) : state_(std::move(s)) {}

AppendFile::~AppendFile() = default;

common::Result<std::unique_ptr<AppendFile>> AppendFile::Open(const std::string& path) {
  const auto wpath = widen(path);
  if (!wpath) return badPath("open", path);
  auto s = std::make_unique<state>();
  // Shared for reading (a person opens the log while the agent runs), and
  // for renaming and deleting (the log moves aside when it is full).
  s->file.reset(CreateFileW(wpath->c_str(), FILE_APPEND_DATA,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (s->file.get() == INVALID_HANDLE_VALUE) return winError(GetLastError(), "open", path);
  LARGE_INTEGER size{};
  if (GetFileSizeEx(s->file.get(), &size)) s->size = static_cast<std::uint64_t>(size.QuadPart);
  return std::unique_ptr<AppendFile>(new AppendFile(std::move(s)));
}

bool AppendFile::Write(std::string_view text) {
  const std::string crlf = withCrLf(text);
  if (!writeAll(state_->file.get(), crlf)) return false;
  state_->size += crlf.size();
  return true;
}

std::uint64_t AppendFile::Size() const { return state_->size; }

common::Error RenameReplacing(const std::string& from, const std::string& to) {
  const auto wfrom = widen(from);
  const auto wto = widen(to);
  if (!wfrom || !wto) return badPath("rename", from);
  if (!MoveFileExW(wfrom->c_str(), wto->c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return winError(GetLastError(), "rename", from);
  }
  return {};
}

common::Error RemoveFile(const std::string& path) {
  const auto wpath = widen(path);
  if (!wpath) return badPath("remove", path);
  if (!DeleteFileW(wpath->c_str())) {
    const DWORD err = GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return winError(err, "remove", path);
  }
  return {};
}

std::string FullPath(const std::string& path) {
  const auto wpath = widen(path);
  if (!wpath || wpath->empty()) return path;
  const DWORD n = GetFullPathNameW(wpath->c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring full(n, L'\0');
  const DWORD got = GetFullPathNameW(wpath->c_str(), n, full.data(), nullptr);
  if (got == 0 || got >= n) return path;
  full.resize(got);
  return narrow(full, true).value_or(path);
}

common::Result<std::string> ExePath() {
  // The path may be longer than MAX_PATH (the manifest allows long paths).
  for (DWORD size = MAX_PATH; size <= 32768; size *= 2) {
    std::wstring buf(size, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), size);
    if (n == 0) return winError(GetLastError(), "read", "the program's path");
    if (n < size) {
      buf.resize(n);
      if (auto s = narrow(buf, true)) return *s;
      return common::Failure("the program's path is not valid Unicode");
    }
  }
  return common::Failure("the program's path is too long");
}

common::Result<std::string> LocalAppDataDir() {
  return knownFolder(FOLDERID_LocalAppData, "LOCALAPPDATA", "%localappdata% is not defined");
}

std::optional<std::uint32_t> PortListenerProcess(int port) {
  const auto rows = TcpOwnerRows(TcpRows::kListeners);
  if (!rows) return std::nullopt;
  for (const TcpOwnerRow& row : *rows) {
    const auto addr = row.local.address().to_v4();
    if (row.local.port() != port) continue;
    if (addr != boost::asio::ip::address_v4::loopback() && !addr.is_unspecified()) continue;
    if (row.pid == 0) return std::nullopt;  // the system did not say
    return static_cast<std::uint32_t>(row.pid);
  }
  return std::nullopt;
}

std::optional<std::wstring> ToUtf16(std::string_view s) { return widen(s); }

std::string FromUtf16(std::wstring_view w) { return narrow(w, false).value_or(""); }

std::optional<std::uint32_t> ProcessSession(std::optional<std::uint32_t> pid) {
  DWORD session = 0;
  if (!ProcessIdToSessionId(pid ? static_cast<DWORD>(*pid) : GetCurrentProcessId(), &session)) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(session);
}

// --- The user on the other end of a loopback connection ----------------------

namespace {

boost::asio::ip::tcp::endpoint rowEndpoint(DWORD addr, DWORD port) {
  // Both in network order; the port in the low 16 bits.
  return {boost::asio::ip::address_v4(ntohl(addr)), ntohs(static_cast<u_short>(port))};
}

// The user SID of process `pid`, when the agent may read it. Another
// user's process or token usually refuses: the caller then knows nothing.
std::optional<std::string> processUserSid(unsigned long pid) {
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return std::nullopt;
  HANDLE token = nullptr;
  if (!OpenProcessToken(process.get(), TOKEN_QUERY, &token)) return std::nullopt;
  Handle owner(token);
  std::string sid = tokenUserSid(token);
  if (sid.empty()) return std::nullopt;
  return sid;
}

// Set once a table named no owners at all: every later look answers
// kUnreported without reading the table again.
std::atomic<bool> gNoOwners{false};

PeerUser lookPeerUser(const boost::asio::ip::tcp::endpoint& agentEnd,
                      const boost::asio::ip::tcp::endpoint& peer) {
  auto rows = TcpOwnerRows(TcpRows::kConnections);
  if (!rows) return PeerUser::kUnknown;
  static const std::string agentSid = currentUserSid();
  return DecideWindowsPeer(*rows, agentEnd, peer, GetCurrentProcessId(), agentSid,
                           processUserSid);
}

}  // namespace

common::Result<std::vector<TcpOwnerRow>> TcpOwnerRows(TcpRows which) {
  const TCP_TABLE_CLASS tableClass = which == TcpRows::kConnections ? TCP_TABLE_OWNER_PID_CONNECTIONS
                                     : which == TcpRows::kListeners ? TCP_TABLE_OWNER_PID_LISTENER
                                                                    : TCP_TABLE_OWNER_PID_ALL;
  std::vector<unsigned char> buf;
  ULONG size = 16 * 1024;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  // The table may grow between the call that sizes it and the one that reads it.
  for (int tries = 0; tries < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++tries) {
    buf.resize(size + 4096);
    size = static_cast<ULONG>(buf.size());
    rc = GetExtendedTcpTable(buf.data(), &size, FALSE, AF_INET, tableClass, 0);
  }
  if (rc != NO_ERROR) return winError(rc, "read", "the TCP table");
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
  std::vector<TcpOwnerRow> rows;
  rows.reserve(table->dwNumEntries);
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& r = table->table[i];
    rows.push_back({rowEndpoint(r.dwLocalAddr, r.dwLocalPort),
                    rowEndpoint(r.dwRemoteAddr, r.dwRemotePort), r.dwState == MIB_TCP_STATE_LISTEN,
                    r.dwOwningPid});
  }
  return rows;
}

PeerUser LoopbackPeerUser(const boost::asio::ip::tcp::endpoint& agentEnd,
                          const boost::asio::ip::tcp::endpoint& peer) {
  if (gNoOwners.load()) return PeerUser::kUnreported;
  PeerUser who = lookPeerUser(agentEnd, peer);
  if (who == PeerUser::kUnknown) who = lookPeerUser(agentEnd, peer);
  if (who == PeerUser::kUnreported) gNoOwners.store(true);
  return who;
}

}  // namespace platform
