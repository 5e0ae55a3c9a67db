// What a diagnosis of "my phone is not found" knows and concludes. The
// facts (adapters, routes, what mDNS reached the agent, a probe of a typed
// phone, on Windows the network category and the firewall) come from
// Run; everything here is pure: the decisions are tables of facts in,
// findings out, and the same report is shown as JSON or as text.
#pragma once

#include "platform/netfacts.hpp"

#include <boost/json/value.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace diagnose {

// What an adapter is, judged by what the system reports about it.
enum class Kind { kWifi, kEthernet, kVirtual, kVpn, kLoopback, kOther };

// "wifi", "ethernet", "virtual", "vpn", "loopback", "other".
std::string_view KindText(Kind k);

// Classifies an adapter by its link media, its names and its MAC prefix,
// never by its driver: a loopback link is loopback; a MAC prefix of
// Hyper-V/WSL (00:15:5d), VirtualBox, VMware, Parallels or Docker, or a
// name of such a virtual adapter, is virtual; a tunnel link or a VPN's name
// (tun0, WireGuard, TAP-Windows, ...) is a VPN; otherwise Wi-Fi, Ethernet
// or other as the media says. Pure.
Kind ClassifyAdapter(platform::LinkMedia media, std::string_view name, std::string_view description,
                     const std::vector<std::uint8_t>& mac);

// Why ClassifyAdapter called an adapter virtual ("MAC prefix 00:15:5d
// (Hyper-V, WSL)", "its name"); empty when it did not.
std::string VirtualReason(std::string_view name, std::string_view description,
                          const std::vector<std::uint8_t>& mac);

// The category of an adapter's network from what Windows' network list
// said about every network naming that adapter: "public", "private",
// "domain", or "unknown" when nothing named it, a read failed (E_NOTIMPL
// included), the answers disagree, or the network list could not name the
// network: one that cannot (Wine's stand-in answers every category Public)
// is not believed. Pure.
std::string CategoryOf(const std::vector<platform::NetworkCategoryRead>& reads);

// The firewall as the report shows it, judged from what INetFwPolicy2 said.
struct FirewallProfile {
  std::string profile;          // "domain", "private", "public"
  std::string enabled;          // "yes", "no", "unknown"
  std::string blockAllInbound;  // "yes", "no", "unknown"
  std::string defaultInbound;   // "block", "allow", "unknown"
};
struct FirewallRule {
  std::string name;
  std::string direction;  // "in", "out"
  std::string action;     // "block", "allow"
  bool enabled = false;
  std::vector<std::string> profiles;  // "domain", "private", "public"
};
struct Firewall {
  std::optional<std::vector<FirewallProfile>> profiles;  // the current ones; nullopt: unknown
  std::optional<std::vector<FirewallRule>> rules;        // naming the agent; nullopt: unknown
  std::string blocksAgent = "unknown";                   // "yes", "no", "unknown"
  std::string why;  // what makes blocksAgent "yes"
};

// Judges the firewall for the agent's incoming traffic on the current
// profiles: "yes" when an enabled inbound block rule names the agent for a
// current profile, a current profile blocks all inbound traffic, or an
// enabled profile blocks by default and no enabled inbound rule allows the
// agent; "no" when none holds and every answer needed was read; "unknown"
// otherwise (E_NOTIMPL or any other failure: never a guess). Pure.
Firewall JudgeFirewall(const platform::SecurityFacts& f);

// What mDNS reached the agent on one adapter.
struct Heard {
  int groupPackets = 0;  // on UDP 5353 (multicast), from other hosts
  int queryPackets = 0;  // replies to the agent's questions, from other hosts
  int hosts = 0;         // distinct other hosts
  std::vector<std::string> services;  // service types seen, "_ipp._tcp"
};

struct Interface {
  std::string name;
  std::string description;  // Windows' Description; empty elsewhere
  Kind kind = Kind::kOther;
  std::string vendor;  // the MAC's first three bytes, "00:15:5d"; empty without one
  bool up = false;
  std::vector<platform::Ipv4Prefix> ipv4;
  int ipv6 = 0;
  std::optional<std::string> gateway;
  bool isPrivate = false;  // has a private IPv4 address (loopback not counted)
  bool sweep = false;      // /scan sweeps its /24
  bool browse = false;     // discovery asks on it
  std::optional<std::string> category;  // Windows only
  // Joining 224.0.0.251: "ok", "failed: ...", "not tried" (no socket on
  // UDP 5353), "not asked" (discovery does not ask on it).
  std::string join = "not asked";
  Heard heard;
  std::optional<int> neighbours;  // resolved neighbours besides its gateway; nullopt: unknown
};

// The typed phone and what a probe of it met.
struct Device {
  std::string host;
  int port = 0;
  std::string probe;  // "open", "refused", "no-answer", "unreachable"
  long long ms = 0;   // how long the probe took
  std::string neighbour;  // "resolved", "unresolved", "off-link" (outside every network), "unknown"
  std::optional<std::string> network;  // the adapter whose network holds it
};

struct Facts {
  bool windows = false;
  std::chrono::milliseconds timeout{0};
  std::vector<Interface> interfaces;
  bool adaptersKnown = false;  // the adapter list was read (else `interfaces` is empty)
  // The adapters (indexes into `interfaces`) the routes use; nullopt when
  // unknown or there is no such route.
  std::optional<std::size_t> multicastRoute, defaultRoute;
  bool routesKnown = false;
  std::string mdnsPort = "ok";  // UDP 5353 with address reuse: "ok", "in-use", "access-denied", "failed: ..."
  std::string listenError;      // the agent could not ask at all; empty when it could
  int ownPackets = 0;           // the agent's own questions, looped back
  Heard elsewhere;              // from hosts outside every adapter's network
  std::optional<Firewall> firewall;  // Windows only
  std::optional<Device> device;
};

// One conclusion: a cause, the facts behind it, and what the user should do.
struct Finding {
  std::string code;  // "no-adb-service"
  bool blocking = false;  // it explains a phone that is not found (else a warning)
  std::string evidence;
  std::string advice;
};

// The findings the facts support, those that block first, each group most
// likely cause first. Empty when nothing looks wrong. Pure.
std::vector<Finding> Decide(const Facts& f);

struct Report {
  Facts facts;
  std::vector<Finding> findings;
  std::chrono::milliseconds elapsed{0};  // from the request to the report
};

// The report as the page gets it (write it with sorted members).
boost::json::value ToJSON(const Report& r);

// The report for a person: the findings first, each with its code and
// sentence, then the details.
std::string ToText(const Report& r);

// "192.168.1.5".
std::string AddrText(const std::array<std::uint8_t, 4>& a);

// "192.168.1.5/24".
std::string PrefixText(const platform::Ipv4Prefix& p);

}  // namespace diagnose
