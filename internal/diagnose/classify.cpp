// The judgements of single facts: what an adapter is, its network's
// category, and whether the firewall lets the agent hear the network.
#include "diagnose/report.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace diagnose {
namespace {

// Folds ASCII letters only and leaves other bytes, UTF-8 sequences included, as they are. The word
// tables below are written in lower case, so text has to pass through here before it is matched.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// MAC prefixes (the first three bytes) of virtual machines' and
// containers' adapters.
struct vendorPrefix {
  std::array<std::uint8_t, 3> bytes;
  const char* who;
};
constexpr vendorPrefix kVirtualPrefixes[] = {
    {{0x00, 0x15, 0x5d}, "Hyper-V, WSL"},
    {{0x08, 0x00, 0x27}, "VirtualBox"},
    {{0x0a, 0x00, 0x27}, "VirtualBox host-only"},
    {{0x00, 0x50, 0x56}, "VMware"},
    {{0x00, 0x0c, 0x29}, "VMware"},
    {{0x00, 0x05, 0x69}, "VMware"},
    {{0x00, 0x1c, 0x14}, "VMware"},
    {{0x00, 0x1c, 0x42}, "Parallels"},
    {{0x02, 0x42, 0x00}, "Docker"},  // compared on two bytes, below
};

// Returns the first match as a pointer into the static table, so it stays valid for the whole run.
// Null means no match or a MAC of fewer than three bytes, such as the empty one a tunnel may have.
const vendorPrefix* virtualPrefix(const std::vector<std::uint8_t>& mac) {
  if (mac.size() < 3) return nullptr;
  for (const auto& p : kVirtualPrefixes) {
    // For the 02:42 entry the third byte is not compared: 02:42:ac matches although the table
    // holds 00 there.
    const bool docker = p.bytes[0] == 0x02 && p.bytes[1] == 0x42;
    if (mac[0] == p.bytes[0] && mac[1] == p.bytes[1] && (docker || mac[2] == p.bytes[2])) return &p;
  }
  return nullptr;
}

// Words in the names of virtual machines' and containers' adapters.
constexpr const char* kVirtualWords[] = {"vethernet", "hyper-v", "virtualbox", "vmware",  "vmnet",
                                         "vboxnet",   "docker",  "virbr",      "wsl",     "parallels"};
// Words in the names of VPN adapters.
constexpr const char* kVpnWords[] = {"vpn",          "tap-windows", "wireguard", "wintun",
                                     "anyconnect",   "globalprotect", "pangp",   "fortinet",
                                     "forticlient",  "juniper",     "pulse secure", "zerotier",
                                     "tailscale",    "nordlynx",    "zscaler",   "sonicwall"};
// Unix names of tunnel interfaces: the word followed by a number.
constexpr const char* kTunnelNames[] = {"tun", "tap", "wg", "ppp", "utun", "ipsec", "vti"};

// Expects a lower-case name and wants at least one digit, and nothing but digits, after the stem:
// "tun0" passes, while "tun" (nothing follows) and "tunnel-lab" (a letter follows) do not.
bool tunnelName(std::string_view name) {
  for (std::string_view stem : kTunnelNames) {
    if (name.size() > stem.size() && name.substr(0, stem.size()) == stem &&
        std::all_of(name.begin() + static_cast<long>(stem.size()), name.end(),
                    [](char c) { return c >= '0' && c <= '9'; })) {
      return true;
    }
  }
  return false;
}

// The array's size is deduced, so a table can grow without other changes. Matching is by substring
// anywhere in the text, and the first word in table order is returned, or null.
template <std::size_t N>
const char* anyWord(std::string_view text, const char* const (&words)[N]) {
  for (const char* w : words) {
    if (contains(text, w)) return w;
  }
  return nullptr;
}

// Takes one profile bit, not a mask: two bits combined match no case and give "unknown".
std::string profileName(std::int32_t type) {
  switch (type) {
    case platform::win::kProfileDomain: return "domain";
    case platform::win::kProfilePrivate: return "private";
    case platform::win::kProfilePublic: return "public";
  }
  return "unknown";
}

// Expands a mask in the fixed order domain, private, public, whatever order the bits were combined
// in. Bits outside these three are dropped, and a mask with none of them gives an empty list.
std::vector<std::string> profileNames(std::int32_t mask) {
  std::vector<std::string> out;
  for (const auto type : {platform::win::kProfileDomain, platform::win::kProfilePrivate,
                          platform::win::kProfilePublic}) {
    if (mask & type) out.push_back(profileName(type));
  }
  return out;
}

// A failed read makes the value meaningless, so `v` counts only when `hr` reports success.
std::string yesNo(std::int32_t hr, bool v) {
  if (!platform::win::Succeeded(hr)) return "unknown";
  return v ? "yes" : "no";
}

}  // namespace

std::string_view KindText(Kind k) {
  switch (k) {
    case Kind::kWifi: return "wifi";
    case Kind::kEthernet: return "ethernet";
    case Kind::kVirtual: return "virtual";
    case Kind::kVpn: return "vpn";
    case Kind::kLoopback: return "loopback";
    case Kind::kOther: break;
  }
  return "other";
}

// Tries the MAC first because it gives the more precise reason, then the names. An empty result
// means nothing marks the adapter as virtual, and ClassifyAdapter relies on that emptiness.
std::string VirtualReason(std::string_view name, std::string_view description,
                          const std::vector<std::uint8_t>& mac) {
  if (const vendorPrefix* p = virtualPrefix(mac)) {
    // The longest label in the table, 20 characters, makes a text of 42, so 64 bytes hold every
    // entry.
    char text[64];
    std::snprintf(text, sizeof text, "MAC prefix %02x:%02x:%02x (%s)", mac[0], mac[1], mac[2], p->who);
    return text;
  }
  const std::string names = lower(name) + " " + lower(description);
  // `rfind(..., 0) == 0` tests for a prefix. The adapter's name stands first in `names`, so "br-"
  // counts at the start of the name but not in the description.
  if (anyWord(names, kVirtualWords) || names.rfind("br-", 0) == 0) return "its name";
  return {};
}

// The order of the tests decides mixed cases: loopback, then a virtual MAC, then VPN signs, then
// virtual words, and the link's medium last. An Ethernet link whose description says "TAP-Windows"
// is therefore a VPN and not Ethernet.
Kind ClassifyAdapter(platform::LinkMedia media, std::string_view name, std::string_view description,
                     const std::vector<std::uint8_t>& mac) {
  using platform::LinkMedia;
  if (media == LinkMedia::kLoopback) return Kind::kLoopback;
  if (virtualPrefix(mac)) return Kind::kVirtual;
  const std::string names = lower(name) + " " + lower(description);
  // tunnelName gets the name alone: in `names` a space follows it, so "tun0 " would fail the
  // digits-only test.
  if (media == LinkMedia::kTunnel || anyWord(names, kVpnWords) || tunnelName(lower(name))) {
    return Kind::kVpn;
  }
  // The MAC has already failed to match above, so what this call adds is the test of the names.
  if (!VirtualReason(name, description, mac).empty()) return Kind::kVirtual;
  switch (media) {
    case LinkMedia::kWifi: return Kind::kWifi;
    case LinkMedia::kEthernet: return Kind::kEthernet;
    default: return Kind::kOther;
  }
}

// One doubtful read spoils the whole answer: a failed call, an undefined number or two networks
// that disagree give "unknown", as does an empty list.
std::string CategoryOf(const std::vector<platform::NetworkCategoryRead>& reads) {
  std::string out;
  for (const auto& r : reads) {
    // The name's result counts too, although the name is not used: a category that comes with a
    // failed name read is not believed.
    if (!platform::win::Succeeded(r.hrName) || !platform::win::Succeeded(r.hrCategory)) {
      return "unknown";
    }
    std::string c;
    switch (r.category) {
      case platform::win::kCategoryPublic: c = "public"; break;
      case platform::win::kCategoryPrivate: c = "private"; break;
      case platform::win::kCategoryDomain: c = "domain"; break;
      default: return "unknown";
    }
    if (!out.empty() && out != c) return "unknown";
    out = c;
  }
  return out.empty() ? "unknown" : out;
}

// Copies what was read into the report, then judges profile by profile. The first proof of
// blocking returns "yes" with its reason. "no" needs every fact to have been read, and otherwise
// `blocksAgent` keeps its initial value.
Firewall JudgeFirewall(const platform::SecurityFacts& f) {
  namespace win = platform::win;
  Firewall out;
  const bool profilesRead = win::Succeeded(f.hrFirewall) && win::Succeeded(f.hrProfiles);
  if (profilesRead) {
    std::vector<FirewallProfile> profiles;
    for (const auto& p : f.profiles) {
      std::string inbound = "unknown";
      if (win::Succeeded(p.hrInbound)) {
        inbound = p.defaultInbound == win::kActionBlock   ? "block"
                  : p.defaultInbound == win::kActionAllow ? "allow"
                                                          : "unknown";
      }
      profiles.push_back(FirewallProfile{profileName(p.type), yesNo(p.hrEnabled, p.enabled),
                                         yesNo(p.hrBlockAll, p.blockAllInbound), inbound});
    }
    // Set only after a successful read, so an unset list means not read and an empty one means
    // there was nothing to list.
    out.profiles = std::move(profiles);
  }
  const bool rulesRead = win::Succeeded(f.hrFirewall) && win::Succeeded(f.hrRules);
  if (rulesRead) {
    std::vector<FirewallRule> rules;
    for (const auto& r : f.rules) {
      rules.push_back(FirewallRule{r.name, r.direction == win::kDirectionOut ? "out" : "in",
                                   r.action == win::kActionAllow ? "allow" : "block", r.enabled,
                                   profileNames(r.profiles)});
    }
    out.rules = std::move(rules);
  }
  if (!profilesRead) return out;  // which profiles apply is not known: nothing to judge

  // `profiles` is a mask, so a rule for all profiles applies to each one tested here.
  const auto applies = [&](const platform::FirewallRuleRead& r, std::int32_t profile) {
    return r.enabled && r.direction == win::kDirectionIn && (r.profiles & profile);
  };
  // Unread rules rule out "no" from the start, but a profile that blocks everything can still give
  // "yes".
  bool everythingRead = rulesRead;
  for (const auto& p : f.profiles) {
    const std::string name = profileName(p.type);
    if (rulesRead) {
      for (const auto& r : f.rules) {
        if (applies(r, p.type) && r.action == win::kActionBlock) {
          out.blocksAgent = "yes";
          out.why = "the inbound rule \"" + r.name + "\" blocks this program on the " + name +
                    " profile";
          return out;
        }
      }
    }
    // Goes on to the next profile instead of giving up, because that one may still prove a "yes".
    if (!win::Succeeded(p.hrEnabled)) {
      everythingRead = false;
      continue;
    }
    if (!p.enabled) continue;  // this profile's firewall is off
    // Tested before the check for failed reads: a block-all flag that was read settles the matter
    // even when the default action was not.
    if (win::Succeeded(p.hrBlockAll) && p.blockAllInbound) {
      out.blocksAgent = "yes";
      out.why = "the " + name + " profile blocks all incoming connections";
      return out;
    }
    if (!win::Succeeded(p.hrBlockAll) || !win::Succeeded(p.hrInbound)) {
      everythingRead = false;
      continue;
    }
    // Without the rules, the lack of an allow rule cannot be claimed. With a default other than
    // block, no allow rule is needed.
    if (!rulesRead || p.defaultInbound != win::kActionBlock) continue;
    const bool allowed = std::any_of(f.rules.begin(), f.rules.end(), [&](const auto& r) {
      return applies(r, p.type) && r.action == win::kActionAllow;
    });
    // With private and public both blocking by default and an allow rule for private alone, the
    // private pass goes through and the public pass ends here with "yes".
    if (!allowed) {
      out.blocksAgent = "yes";
      out.why = "no rule allows this program on the " + name +
                " profile, which blocks incoming connections by default";
      return out;
    }
  }
  if (everythingRead) out.blocksAgent = "no";
  return out;
}

std::string AddrText(const std::array<std::uint8_t, 4>& a) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  return text;
}

std::string PrefixText(const platform::Ipv4Prefix& p) {
  return AddrText(p.addr) + "/" + std::to_string(p.length);
}

}  // namespace diagnose
