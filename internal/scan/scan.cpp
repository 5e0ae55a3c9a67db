#include "scan/scan.hpp"

#include "common/ipv4.hpp"

#include <array>
#include <cstdint>
#include <unordered_set>

namespace scan {

std::optional<boost::asio::ip::address_v4> PrivateHost(std::string_view host) {
  const auto addr = common::ParseIPv4(host);
  if (!addr) return std::nullopt;
  const auto v = addr->to_bytes();
  if (v[0] == 10 || v[0] == 127 || (v[0] == 172 && v[1] >= 16 && v[1] <= 31) ||
      (v[0] == 192 && v[1] == 168) || (v[0] == 169 && v[1] == 254)) {
    return addr;
  }
  return std::nullopt;
}

bool IsPrivateHost(std::string_view host) { return PrivateHost(host).has_value(); }

std::vector<std::string> hostsFromAddrs(const std::vector<platform::InterfaceAddr>& addrs) {
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  std::vector<std::string> hosts;
  std::unordered_set<std::string> seen;
  for (const auto& a : addrs) {
    if (!a.isIP) continue;
    const std::uint8_t* b = nullptr;
    if (a.ip.size() == 4) {
      b = a.ip.data();
    } else if (a.ip.size() == 16 && std::equal(kMappedPrefix, kMappedPrefix + 12, a.ip.begin())) {
      b = a.ip.data() + 12;
    } else {
      continue;
    }
    if (b[0] == 127) continue;
    std::string prefix =
        std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]);
    if (!IsPrivateHost(prefix + "." + std::to_string(b[3]))) continue;
    if (!seen.insert(prefix).second) continue;
    for (int n = 1; n <= 254; ++n) hosts.push_back(prefix + "." + std::to_string(n));
  }
  return hosts;
}

std::vector<std::string> LocalHosts() { return hostsFromAddrs(platform::InterfaceAddrs()); }

}  // namespace scan
