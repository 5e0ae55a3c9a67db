// Windows branch of peer_user.hpp: the TCP table with its owners
// (GetExtendedTcpTable), the user SID of the client's process (its token,
// or the process list when the token refuses), and the agent's elevation.
#include "platform/peer_user.hpp"
#include "platform/windows_shared.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <boost/system/error_code.hpp>

#include <atomic>
#include <string>

// The process list at level 1 (Windows 7 and later); MinGW's wtsapi32.h
// declares neither call nor the row. The calls are looked up in System32's
// wtsapi32.dll when first needed, so that the exe imports only the DLLs
// every program loads anyway.
namespace {
struct wtsProcessInfoExW {
  DWORD SessionId;
  DWORD ProcessId;
  LPWSTR pProcessName;
  PSID pUserSid;
  DWORD NumberOfThreads, HandleCount, PagefileUsage, PeakPagefileUsage, WorkingSetSize,
      PeakWorkingSetSize;
  LARGE_INTEGER UserTime, KernelTime;
};
using enumerateProcessesExW = BOOL(WINAPI*)(HANDLE server, DWORD* level, DWORD session,
                                            LPWSTR* info, DWORD* count);
using freeMemoryExW = BOOL(WINAPI*)(int typeClass, PVOID memory, ULONG count);
}  // namespace

namespace platform {

using windows_shared::WinError;
using windows_shared::Handle;
using windows_shared::TokenUserSid;
using windows_shared::CurrentUserSid;
using windows_shared::Narrow;
using windows_shared::SidString;

namespace {

boost::asio::ip::tcp::endpoint rowEndpoint(DWORD addr, DWORD port) {
  // Both in network order; the port in the low 16 bits.
  return {boost::asio::ip::address_v4(ntohl(addr)), ntohs(static_cast<u_short>(port))};
}

// Windows' own text for error `err`, and its number.
std::string describe(unsigned long err) {
  const boost::system::error_code ec(static_cast<int>(err), boost::system::system_category());
  return ec.message() + " (" + std::to_string(err) + ")";
}

// Every process of every session with its user SID, read without opening
// any of them.
common::Result<std::vector<WtsProcess>> processList() {
  static const HMODULE dll =
      LoadLibraryExW(L"wtsapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  static const auto enumerate = reinterpret_cast<enumerateProcessesExW>(
      dll ? reinterpret_cast<void*>(GetProcAddress(dll, "WTSEnumerateProcessesExW")) : nullptr);
  static const auto release = reinterpret_cast<freeMemoryExW>(
      dll ? reinterpret_cast<void*>(GetProcAddress(dll, "WTSFreeMemoryExW")) : nullptr);
  if (!enumerate || !release) return common::Failure("not in wtsapi32.dll");
  DWORD level = 1, count = 0;
  LPWSTR raw = nullptr;
  constexpr DWORD kAnySession = static_cast<DWORD>(-2);  // WTS_ANY_SESSION
  if (!enumerate(nullptr, &level, kAnySession, &raw, &count)) {
    return common::Failure(describe(GetLastError()));
  }
  const auto* rows = reinterpret_cast<const wtsProcessInfoExW*>(raw);
  std::vector<WtsProcess> out;
  out.reserve(count);
  for (DWORD i = 0; i < count; ++i) {
    out.push_back({rows[i].ProcessId, rows[i].SessionId, SidString(rows[i].pUserSid),
                   Narrow(rows[i].pProcessName)});
  }
  constexpr int kProcessInfoLevel1 = 1;  // WTSTypeProcessInfoLevel1
  release(kProcessInfoLevel1, raw, count);
  return out;
}

// The user SID of process `pid` (DecideProcessUser on what the calls give).
// Another user's process or token usually refuses; the process list then
// names its user.
ProcessUser processUser(unsigned long pid) {
  ProcessFacts facts;
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  HANDLE token = nullptr;
  if (!process) {
    facts.failedCall = "OpenProcess";
    facts.error = GetLastError();
  } else if (!OpenProcessToken(process.get(), TOKEN_QUERY, &token)) {
    facts.failedCall = "OpenProcessToken";
    facts.error = GetLastError();
  } else {
    Handle owner(token);
    facts.tokenSid = TokenUserSid(token);
    if (facts.tokenSid.empty()) {
      facts.failedCall = "GetTokenInformation";
      facts.error = GetLastError();
    }
  }
  if (facts.tokenSid.empty() && facts.error == kAccessDenied) {
    auto listed = processList();
    if (listed) {
      facts.listed = std::move(*listed);
    } else {
      facts.listFailed = listed.error().Text();
    }
  }
  return DecideProcessUser(pid, facts, describe);
}

// Set once a table named no owners at all: every later look answers
// kUnreported without reading the table again.
std::atomic<bool> gNoOwners{false};

PeerFinding lookPeerUser(const boost::asio::ip::tcp::endpoint& agentEnd,
                         const boost::asio::ip::tcp::endpoint& peer) {
  auto rows = TcpOwnerRows(TcpRows::kConnections);
  if (!rows) return {PeerUser::kUnknown, "GetExtendedTcpTable: " + rows.error().Text()};
  static const std::string agentSid = CurrentUserSid();
  return DecideWindowsPeer(*rows, agentEnd, peer, GetCurrentProcessId(), agentSid, processUser);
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
  if (rc != NO_ERROR) return WinError(rc, "read", "the TCP table");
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

PeerFinding LoopbackPeerUser(const boost::asio::ip::tcp::endpoint& agentEnd,
                             const boost::asio::ip::tcp::endpoint& peer) {
  if (gNoOwners.load()) return PeerUser::kUnreported;
  PeerFinding who = lookPeerUser(agentEnd, peer);
  if (who.user == PeerUser::kUnknown) who = lookPeerUser(agentEnd, peer);
  if (who.user == PeerUser::kUnreported) gNoOwners.store(true);
  return who;
}

bool RunsElevated() {
  TokenFacts facts;
  HANDLE raw = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    Handle token(raw);
    TOKEN_ELEVATION elevation{};
    DWORD n = 0;
    if (GetTokenInformation(raw, TokenElevation, &elevation, sizeof elevation, &n)) {
      facts.elevated = elevation.TokenIsElevated != 0;
    }
    facts.userSid = TokenUserSid(raw);
  }
  return DecideElevated(facts);
}

}  // namespace platform
