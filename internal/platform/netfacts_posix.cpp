// POSIX branch of what diagnosing discovery reads: adapters from getifaddrs
// and SIOCGIFHWADDR (Wi-Fi from /sys/class/net), routes and neighbours from
// /proc. Linux's /proc files are read through /proc/thread-self, so a
// thread that has entered another network namespace reads that namespace's
// tables.
#include "platform/netfacts.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {
namespace {

// One IPv4 route of the main table.
struct route {
  std::string ifName;
  std::uint32_t dest = 0, mask = 0, gateway = 0;  // in network byte order, as stored
  unsigned flags = 0;
  long metric = 0;
};

// Calls `row` with each line of /proc/net/`name` after its header; false
// when the file cannot be read.
bool forEachProcNetRow(const char* name, const std::function<void(std::istringstream&)>& row) {
  std::ifstream in(std::string("/proc/thread-self/net/") + name);
  if (!in) in.open(std::string("/proc/net/") + name);
  if (!in) return false;
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    row(fields);
  }
  return true;
}

// /proc/net/route: "Iface Destination Gateway Flags RefCnt Use Metric Mask ..."
// with the addresses as hexadecimal words in the host's byte order.
std::optional<std::vector<route>> readRoutes() {
  std::vector<route> out;
  const bool read = forEachProcNetRow("route", [&](std::istringstream& f) {
    route r;
    std::string dest, gw, flags, refcnt, use, metric, mask;
    if (!(f >> r.ifName >> dest >> gw >> flags >> refcnt >> use >> metric >> mask)) return;
    r.dest = static_cast<std::uint32_t>(std::strtoul(dest.c_str(), nullptr, 16));
    r.gateway = static_cast<std::uint32_t>(std::strtoul(gw.c_str(), nullptr, 16));
    r.flags = static_cast<unsigned>(std::strtoul(flags.c_str(), nullptr, 16));
    r.metric = std::strtol(metric.c_str(), nullptr, 10);
    r.mask = static_cast<std::uint32_t>(std::strtoul(mask.c_str(), nullptr, 16));
    if (r.flags & RTF_UP) out.push_back(std::move(r));
  });
  if (!read) return std::nullopt;
  return out;
}

std::array<std::uint8_t, 4> bytesOf(std::uint32_t stored) {
  std::array<std::uint8_t, 4> b{};
  std::memcpy(b.data(), &stored, 4);
  return b;
}

std::uint32_t storedOf(const std::array<std::uint8_t, 4>& b) {
  std::uint32_t v = 0;
  std::memcpy(&v, b.data(), 4);
  return v;
}

int maskLength(std::uint32_t storedMask) {
  int n = 0;
  for (std::uint8_t b : bytesOf(storedMask)) n += __builtin_popcount(b);
  return n;
}

// The route the kernel's main table picks for `addr`: the longest prefix,
// then the lowest metric.
const route* bestRoute(const std::vector<route>& routes, const std::array<std::uint8_t, 4>& addr) {
  const std::uint32_t a = storedOf(addr);
  const route* best = nullptr;
  for (const auto& r : routes) {
    if ((a & r.mask) != r.dest) continue;
    if (!best || maskLength(r.mask) > maskLength(best->mask) ||
        (r.mask == best->mask && r.metric < best->metric)) {
      best = &r;
    }
  }
  return best;
}

const route* defaultRoute(const std::vector<route>& routes, const std::string& ifName = {}) {
  const route* best = nullptr;
  for (const auto& r : routes) {
    if (r.mask != 0 || r.dest != 0) continue;
    if (!ifName.empty() && r.ifName != ifName) continue;
    if (!best || r.metric < best->metric) best = &r;
  }
  return best;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

LinkMedia mediaOf(unsigned short hatype, const std::string& name) {
  switch (hatype) {
    case ARPHRD_ETHER:
      // A Wi-Fi adapter is an Ethernet link that the wireless stack knows.
      return exists("/sys/class/net/" + name + "/wireless") ||
                     exists("/sys/class/net/" + name + "/phy80211")
                 ? LinkMedia::kWifi
                 : LinkMedia::kEthernet;
    case ARPHRD_LOOPBACK:
      return LinkMedia::kLoopback;
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_PRISM:
    case ARPHRD_IEEE80211_RADIOTAP:
      return LinkMedia::kWifi;
    case ARPHRD_NONE:  // tun, WireGuard
    case ARPHRD_PPP:
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
      return LinkMedia::kTunnel;
    default:
      return LinkMedia::kOther;
  }
}

std::optional<unsigned> indexOf(const route* r) {
  if (!r) return std::nullopt;
  const unsigned i = if_nametoindex(r->ifName.c_str());
  if (i == 0) return std::nullopt;
  return i;
}

}  // namespace

std::vector<AdapterFacts> Adapters() {
  std::vector<AdapterFacts> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, freeifaddrs);
  const auto routes = readRoutes();
  // The link type and address come from the interface itself: getifaddrs
  // gives no link address, and so no link type, for a link without one (a
  // tun). The socket belongs to the calling thread's network namespace.
  const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const auto linkOf = [&](AdapterFacts& f) {
    ifreq req{};
    if (probe < 0 || f.name.size() >= sizeof req.ifr_name) return;
    std::memcpy(req.ifr_name, f.name.c_str(), f.name.size() + 1);
    if (::ioctl(probe, SIOCGIFHWADDR, &req) != 0) return;
    const auto hatype = static_cast<unsigned short>(req.ifr_hwaddr.sa_family);
    f.media = mediaOf(hatype, f.name);
    if (hatype == ARPHRD_ETHER || hatype == ARPHRD_IEEE80211) {
      const auto* b = reinterpret_cast<const std::uint8_t*>(req.ifr_hwaddr.sa_data);
      f.mac.assign(b, b + 6);
      if (std::all_of(f.mac.begin(), f.mac.end(), [](std::uint8_t x) { return x == 0; })) {
        f.mac.clear();
      }
    }
  };
  const auto adapterFor = [&](const ifaddrs* a) -> AdapterFacts& {
    const std::string name = a->ifa_name ? a->ifa_name : "";
    for (auto& f : out) {
      if (f.name == name) return f;
    }
    AdapterFacts f;
    f.name = name;
    f.index = if_nametoindex(name.c_str());
    f.up = (a->ifa_flags & IFF_UP) && (a->ifa_flags & IFF_RUNNING);
    f.media = (a->ifa_flags & IFF_LOOPBACK) ? LinkMedia::kLoopback : LinkMedia::kOther;
    linkOf(f);
    if (routes) {
      if (const route* r = defaultRoute(*routes, name); r && (r->flags & RTF_GATEWAY)) {
        f.gateway = bytesOf(r->gateway);
      }
    }
    out.push_back(std::move(f));
    return out.back();
  };
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    AdapterFacts& f = adapterFor(a);
    if (!a->ifa_addr) continue;
    switch (a->ifa_addr->sa_family) {
      case AF_INET: {
        Ipv4Prefix p;
        std::memcpy(p.addr.data(), &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
        if (a->ifa_netmask) {
          std::uint32_t m = 0;
          std::memcpy(&m, &reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr, 4);
          p.length = maskLength(m);
        }
        f.ipv4.push_back(p);
        break;
      }
      case AF_INET6: {
        const auto& a6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
        if (!IN6_IS_ADDR_LINKLOCAL(&a6) && !IN6_IS_ADDR_LOOPBACK(&a6)) ++f.ipv6;
        break;
      }
      default:
        break;
    }
  }
  if (probe >= 0) ::close(probe);
  return out;
}

RouteFacts Routes() {
  RouteFacts out;
  const auto routes = readRoutes();
  if (!routes) return out;
  out.multicast = indexOf(bestRoute(*routes, {224, 0, 0, 251}));
  out.byDefault = indexOf(defaultRoute(*routes));
  return out;
}

std::optional<std::vector<NeighbourFacts>> Neighbours() {
  // /proc/net/arp: "IP address  HW type  Flags  HW address  Mask  Device".
  std::vector<NeighbourFacts> out;
  const bool read = forEachProcNetRow("arp", [&](std::istringstream& f) {
    std::string ip, hwType, flags, hw, mask, dev;
    in_addr a{};
    if (!(f >> ip >> hwType >> flags >> hw >> mask >> dev) ||
        inet_pton(AF_INET, ip.c_str(), &a) != 1) {
      return;
    }
    NeighbourFacts n;
    std::memcpy(n.addr.data(), &a, 4);
    n.index = if_nametoindex(dev.c_str());
    n.resolved = (std::strtoul(flags.c_str(), nullptr, 16) & ATF_COM) != 0;
    out.push_back(n);
  });
  if (!read) return std::nullopt;
  return out;
}

SecurityFacts ReadSecurityFacts() { return {}; }

}  // namespace platform
