// POSIX branch of interfaces.hpp: the interfaces' addresses from
// getifaddrs.
#include "platform/interfaces.hpp"

#include <memory>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace platform {

namespace {

void appendSockaddr(const sockaddr* sa, std::vector<std::uint8_t>& out) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
    out.assign(b, b + 4);
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
    out.assign(b, b + 16);
  }
}

}  // namespace

std::vector<InterfaceAddr> InterfaceAddrs() {
  std::vector<InterfaceAddr> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  // Frees the list on every way out of the function. The loop reads names and addresses inside it,
  // so it must outlive the loop.
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, freeifaddrs);
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    InterfaceAddr ia;
    ia.ifName = a->ifa_name ? a->ifa_name : "";
    ia.ifIndex = a->ifa_name ? if_nametoindex(a->ifa_name) : 0;
    if (a->ifa_addr && (a->ifa_addr->sa_family == AF_INET || a->ifa_addr->sa_family == AF_INET6)) {
      appendSockaddr(a->ifa_addr, ia.ip);
      if (a->ifa_netmask) appendSockaddr(a->ifa_netmask, ia.mask);
      // A netmask that is absent or of another family leaves the lengths unequal. It then counts
      // as all ones, a /32 or /128, so mask keeps the length of ip.
      if (ia.mask.size() != ia.ip.size()) ia.mask.assign(ia.ip.size(), 0xff);
      ia.isIP = true;
    }
    out.push_back(std::move(ia));
  }
  return out;
}

}  // namespace platform
