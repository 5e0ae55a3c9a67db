// Windows branch of interfaces.hpp: the adapters' unicast addresses from
// GetAdaptersAddresses.
#include "platform/interfaces.hpp"
#include "platform/windows_shared.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

namespace platform {

using windows_shared::Narrow;

// Returns the raw buffer, which starts with the first adapter's record. The Next and address
// pointers point into this same storage, so a caller must keep the vector alive while it walks the
// list, and must not walk a copy after the original is gone.
std::vector<unsigned char> windows_shared::AdapterList(unsigned long flags) {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // On overflow the call writes the size it needs into size, and the next pass grows the buffer to
  // that. Adapters can appear between two calls, hence more than one retry. rc starts as an
  // overflow so that the first pass runs.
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
      ia.ifName = Narrow(a->FriendlyName);
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa->sa_family == AF_INET) {
        // Windows keeps separate interface indexes for IPv4 and IPv6, so the index follows the
        // family of the address.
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
        // An address of another family is still reported, with its name but with index 0 and no
        // bytes.
        out.push_back(std::move(ia));
        continue;
      }
      ia.isIP = true;
      ia.mask.assign(ia.ip.size(), 0);
      unsigned bits = u->OnLinkPrefixLength;
      for (size_t i = 0; i < ia.mask.size() && bits > 0; ++i) {
        unsigned take = bits >= 8 ? 8 : bits;
        // Shifting 0xff00 right by take leaves that many high bits set in the low byte. A prefix
        // of 20 takes 8, 8 and 4 bits, giving 0xff, 0xff and 0xf0, and the last byte stays 0:
        // 255.255.240.0.
        ia.mask[i] = static_cast<std::uint8_t>(0xff00u >> take);
        bits -= take;
      }
      out.push_back(std::move(ia));
    }
  }
  return out;
}

}  // namespace platform
