// What diagnosing discovery reads from the system.
// Facts only: the adapters, the routes, the neighbour table, and on Windows
// what the network list and the firewall answered. Deciding what they mean
// is left to pure functions elsewhere, so that what Wine cannot show is
// still checked as a table of answers.
// netfacts_posix.cpp and netfacts_windows.cpp are its two branches.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The kind of link an adapter reports (its link type, never its driver):
// a namespace's veth is an Ethernet link like any other.
enum class LinkMedia { kOther, kEthernet, kWifi, kLoopback, kTunnel };

struct Ipv4Prefix {
  std::array<std::uint8_t, 4> addr{};
  int length = 0;  // 0 to 32
};

struct AdapterFacts {
  unsigned index = 0;
  std::string name;         // Windows: FriendlyName; elsewhere the interface name
  std::string description;  // Windows: Description; elsewhere empty
  LinkMedia media = LinkMedia::kOther;
  std::vector<std::uint8_t> mac;  // empty when the link has none
  bool up = false;                // operationally up (a carrier, a connection)
  std::vector<Ipv4Prefix> ipv4;
  int ipv6 = 0;  // IPv6 addresses other than link-local ones
  std::optional<std::array<std::uint8_t, 4>> gateway;  // its IPv4 default gateway
};

// Every adapter, in the order the system lists them; empty when they cannot
// be read. POSIX: getifaddrs (link type and MAC from the packet addresses,
// Wi-Fi from /sys/class/net) and the default routes of the route table.
// Windows: GetAdaptersAddresses (IfType, TunnelType, gateways).
std::vector<AdapterFacts> Adapters();

// The link media Windows' IfType and TunnelType numbers stand for. Windows
// only (the numbers are Windows' own).
LinkMedia MediaFromWindows(unsigned long ifType, unsigned long tunnelType);

// Which adapter (its index) the system's routes pick. Read from the route
// table: nothing is sent. nullopt when the table cannot be read or holds no
// such route.
struct RouteFacts {
  std::optional<unsigned> multicast;  // the route to 224.0.0.251
  std::optional<unsigned> byDefault;  // the default route (0.0.0.0/0) of the lowest metric
};
RouteFacts Routes();

// One entry of the IPv4 neighbour (ARP) table.
struct NeighbourFacts {
  unsigned index = 0;
  std::array<std::uint8_t, 4> addr{};
  bool resolved = false;  // a link address is known for it (not incomplete or failed)
};
// The IPv4 neighbour table; nullopt when it cannot be read.
std::optional<std::vector<NeighbourFacts>> Neighbours();

// Windows' own numbers in SecurityFacts (netlistmgr.h, netfw.h, winerror.h),
// for the code that judges them on any system.
namespace win {
inline constexpr std::int32_t kENotImpl = static_cast<std::int32_t>(0x80004001u);
inline constexpr int kCategoryPublic = 0, kCategoryPrivate = 1, kCategoryDomain = 2;
inline constexpr std::int32_t kProfileDomain = 1, kProfilePrivate = 2, kProfilePublic = 4,
                              kProfileAll = 0x7FFFFFFF;
inline constexpr int kActionBlock = 0, kActionAllow = 1;
inline constexpr int kDirectionIn = 1, kDirectionOut = 2;
inline bool Succeeded(std::int32_t hr) { return hr >= 0; }
}  // namespace win

// What Windows' network list said about one network an adapter is
// connected to. Every answer keeps its HRESULT.
struct NetworkCategoryRead {
  unsigned index = 0;  // the adapter
  std::int32_t hrName = 0;
  std::int32_t hrCategory = 0;
  int category = -1;  // NLM_NETWORK_CATEGORY, when hrCategory succeeded
};

// The firewall's settings for one current profile.
struct FirewallProfileRead {
  std::int32_t type = 0;  // win::kProfileDomain, kProfilePrivate or kProfilePublic
  std::int32_t hrEnabled = 0;
  bool enabled = false;
  std::int32_t hrBlockAll = 0;
  bool blockAllInbound = false;
  std::int32_t hrInbound = 0;
  int defaultInbound = -1;  // win::kActionBlock or kActionAllow
};

// A firewall rule whose program is this exe.
struct FirewallRuleRead {
  std::string name;
  int direction = 0;  // win::kDirectionIn or kDirectionOut
  int action = 0;     // win::kActionBlock or kActionAllow
  bool enabled = false;
  std::int32_t profiles = 0;  // a mask of win::kProfile*
};

struct SecurityFacts {
  bool windows = false;  // false: nothing was read (not Windows)
  std::int32_t hrNetworkList = 0;  // creating the network list, listing its networks
  std::vector<NetworkCategoryRead> categories;
  std::int32_t hrFirewall = 0;  // creating the firewall policy object
  std::int32_t hrProfiles = 0;  // its current profile types
  std::int32_t currentProfiles = 0;
  std::vector<FirewallProfileRead> profiles;  // one per current profile
  std::int32_t hrRules = 0;  // listing the rules
  std::vector<FirewallRuleRead> rules;  // the rules naming this exe (the path is not kept)
};

// Asks Windows' network list (INetworkListManager) for the category of each
// connected network and its adapters, and the firewall (INetFwPolicy2) for
// its current profiles and the rules that name this exe. COM calls that may
// take a while: call it on a thread of its own, never the agent's. Outside
// Windows it returns at once with `windows` false.
SecurityFacts ReadSecurityFacts();

}  // namespace platform
