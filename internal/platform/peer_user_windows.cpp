// Windows branch of peer_user.hpp: the TCP table with its owners
// (GetExtendedTcpTable) and the user SID of the client's process.
#include "platform/peer_user.hpp"
#include "platform/windows_shared.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <atomic>

namespace platform {

using windows_shared::WinError;
using windows_shared::Handle;
using windows_shared::TokenUserSid;
using windows_shared::CurrentUserSid;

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
  std::string sid = TokenUserSid(token);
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
  static const std::string agentSid = CurrentUserSid();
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

PeerUser LoopbackPeerUser(const boost::asio::ip::tcp::endpoint& agentEnd,
                          const boost::asio::ip::tcp::endpoint& peer) {
  if (gNoOwners.load()) return PeerUser::kUnreported;
  PeerUser who = lookPeerUser(agentEnd, peer);
  if (who == PeerUser::kUnknown) who = lookPeerUser(agentEnd, peer);
  if (who == PeerUser::kUnreported) gNoOwners.store(true);
  return who;
}

}  // namespace platform
