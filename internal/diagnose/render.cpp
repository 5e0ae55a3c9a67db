// The report as JSON for the page and as text for a person.
#include "diagnose/report.hpp"

#include "common/utf8.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace diagnose {
namespace {

namespace json = boost::json;

// Turns one finished Report into two forms, a JSON value through ToJSON and plain text through
// ToText. Both read the same Facts, keep no state between calls and share routeName, so a route
// reads the same in each. The JSON keeps kinds of absence apart: a list that was not read becomes
// the string "unknown", some single values become null, and sections that do not apply lose their
// key. The text form passes names and messages through shown before printing them, while the JSON
// carries the strings as they are.
json::array strings(const std::vector<std::string>& list) {
  json::array a;
  for (const auto& s : list) a.emplace_back(s);
  return a;
}

json::value optionalText(const std::optional<std::string>& s) {
  return s ? json::value(*s) : json::value(nullptr);
}

// The index points into f.interfaces, which assemble fills with one entry per adapter in the
// adapters' order; reordering or filtering that list would name the wrong adapter. "unknown" means
// the routes were not read, "none" that they were read but no listed adapter matches.
std::string routeName(const Facts& f, const std::optional<std::size_t>& i) {
  if (!f.routesKnown) return "unknown";
  if (!i || *i >= f.interfaces.size()) return "none";
  return f.interfaces[*i].name;
}

json::object heardJSON(const Heard& h) {
  json::object o;
  o["groupPackets"] = h.groupPackets;
  o["queryPackets"] = h.queryPackets;
  o["hosts"] = h.hosts;
  o["services"] = strings(h.services);
  return o;
}

json::object interfaceJSON(const Interface& i) {
  json::object o;
  o["name"] = i.name;
  if (!i.description.empty()) o["description"] = i.description;
  o["kind"] = KindText(i.kind);
  // Empty when the adapter's MAC has fewer than three bytes, so null here means no prefix to show.
  o["vendor"] = i.vendor.empty() ? json::value(nullptr) : json::value(i.vendor);
  o["up"] = i.up;
  json::array v4;
  for (const auto& p : i.ipv4) v4.emplace_back(PrefixText(p));
  o["ipv4"] = std::move(v4);
  o["ipv6"] = i.ipv6;
  o["gateway"] = optionalText(i.gateway);
  o["private"] = i.isPrivate;
  o["sweep"] = i.sweep;
  o["browse"] = i.browse;
  // Left out rather than null when unset: assemble sets a category on Windows only, where a failed
  // read already gives "unknown".
  if (i.category) o["category"] = *i.category;
  o["join"] = i.join;
  o["mdns"] = heardJSON(i.heard);
  // Null means not counted, as for a loopback adapter or a neighbour table that was not read; 0 is
  // a real count that found nobody.
  o["neighbours"] = i.neighbours ? json::value(*i.neighbours) : json::value(nullptr);
  return o;
}

// `list` as an array of `item(x)`, or "unknown" when it was not read.
template <class T, class F>
json::value listOrUnknown(const std::optional<std::vector<T>>& list, F item) {
  // A list that was read but is empty still comes out as [], so a reader can tell "nothing there"
  // from "could not look".
  if (!list) return "unknown";
  json::array a;
  for (const auto& x : *list) a.push_back(item(x));
  return a;
}

json::object firewallJSON(const Firewall& fw) {
  json::object o;
  o["blocksAgent"] = fw.blocksAgent;
  o["profiles"] = listOrUnknown(fw.profiles, [](const FirewallProfile& p) {
    json::object po;
    po["profile"] = p.profile;
    po["enabled"] = p.enabled;
    po["blockAllInbound"] = p.blockAllInbound;
    po["defaultInbound"] = p.defaultInbound;
    return po;
  });
  o["rules"] = listOrUnknown(fw.rules, [](const FirewallRule& r) {
    json::object ro;
    ro["name"] = r.name;
    ro["direction"] = r.direction;
    ro["action"] = r.action;
    ro["enabled"] = r.enabled;
    ro["profiles"] = strings(r.profiles);
    return ro;
  });
  return o;
}

std::string yes(bool b) { return b ? "yes" : "no"; }

// A text from the system or the network as the report shows it: valid
// UTF-8 and no control character, so a name can neither drive the terminal
// nor begin a line of its own.
std::string shown(std::string_view s) { return common::Printable(s); }

// One group packet and two replies from a single host give "1 on UDP 5353, 2 replies to the
// agent's questions, from 1 other host"; the services part is added only when there are some.
std::string heardText(const Heard& h) {
  std::string t = std::to_string(h.groupPackets) + " on UDP 5353, " +
                  std::to_string(h.queryPackets) + " replies to the agent's questions, from " +
                  std::to_string(h.hosts) + (h.hosts == 1 ? " other host" : " other hosts");
  if (!h.services.empty()) {
    t += "; services:";
    for (const auto& s : h.services) t += " " + shown(s);
  }
  return t;
}

}  // namespace

json::value ToJSON(const Report& r) {
  const Facts& f = r.facts;
  json::object o;
  json::array findings;
  // The order of the findings is kept, since ToText presents the same list as most likely cause
  // first.
  for (const auto& x : r.findings) {
    json::object fo;
    fo["code"] = x.code;
    fo["blocking"] = x.blocking;
    fo["evidence"] = x.evidence;
    fo["advice"] = x.advice;
    findings.push_back(std::move(fo));
  }
  o["findings"] = std::move(findings);
  json::array ifaces;
  for (const auto& i : f.interfaces) ifaces.push_back(interfaceJSON(i));
  // The type of this value varies: an array when the adapters were read, otherwise a string. A
  // reader must check before iterating.
  o["interfaces"] = f.adaptersKnown ? json::value(std::move(ifaces)) : json::value("unknown");
  o["elsewhere"] = heardJSON(f.elsewhere);
  o["ownPackets"] = f.ownPackets;
  json::object routes;
  routes["multicast"] = routeName(f, f.multicastRoute);
  routes["default"] = routeName(f, f.defaultRoute);
  o["routes"] = std::move(routes);
  o["mdnsPort"] = f.mdnsPort;
  o["listen"] = f.listenError.empty() ? "ok" : "failed: " + f.listenError;
  if (f.firewall) o["firewall"] = firewallJSON(*f.firewall);
  // Present only when the request named a host; without one no probe runs.
  if (f.device) {
    json::object d;
    d["host"] = f.device->host;
    d["port"] = f.device->port;
    d["probe"] = f.device->probe;
    d["ms"] = f.device->ms;
    d["neighbour"] = f.device->neighbour;
    d["network"] = optionalText(f.device->network);
    o["device"] = std::move(d);
  }
  o["timeout"] = f.timeout.count();
  // Can exceed the timeout, because the neighbour table is read after the window: a window of 3000
  // ms may be followed by up to about 300 ms more.
  o["elapsed"] = r.elapsed.count();
  return o;
}

std::string ToText(const Report& r) {
  const Facts& f = r.facts;
  std::string t = "Why a phone is not found: what the agent saw in " +
                  std::to_string(f.timeout.count()) + " ms\n\nFindings";
  if (r.findings.empty()) {
    t += ": none, nothing looks wrong.\n";
  } else {
    t += ", most likely cause first:\n";
    int n = 0;
    for (const auto& x : r.findings) {
      // The full stop after the evidence is added here, so the evidence text itself should end
      // without one.
      t += std::to_string(++n) + ". [" + x.code + "]" + (x.blocking ? "" : " (warning)") + " " +
           shown(x.advice) + "\n   Evidence: " + shown(x.evidence) + ".\n";
    }
  }
  t += "\nAdapters:";
  t += f.adaptersKnown ? "\n" : " unknown (the system did not list them in time)\n";
  // Runs zero times when the adapters are unknown, as the list is then empty.
  for (const auto& i : f.interfaces) {
    t += "- " + shown(i.name);
    // Skipped when it would only repeat the name.
    if (!i.description.empty() && i.description != i.name) t += " (" + shown(i.description) + ")";
    t += ": " + std::string(KindText(i.kind)) + (i.up ? ", up" : ", down");
    if (!i.vendor.empty()) t += ", MAC prefix " + shown(i.vendor);
    for (const auto& p : i.ipv4) t += ", " + PrefixText(p);
    if (i.ipv6 > 0) t += ", " + std::to_string(i.ipv6) + " IPv6";
    if (i.gateway) t += ", gateway " + shown(*i.gateway);
    t += "\n  private " + yes(i.isPrivate) + ", scanned " + yes(i.sweep) + ", browsed " +
         yes(i.browse);
    if (i.category) t += ", network category " + shown(*i.category);
    t += ", joined 224.0.0.251: " + shown(i.join);
    if (i.neighbours) t += ", neighbours besides the gateway: " + std::to_string(*i.neighbours);
    t += "\n  mDNS heard: " + heardText(i.heard) + "\n";
  }
  // Unlike the JSON, which always carries this entry, the text drops it when no packet was
  // counted.
  if (f.elsewhere.groupPackets + f.elsewhere.queryPackets > 0) {
    t += "- from outside these networks: " + heardText(f.elsewhere) + "\n";
  }
  t += "\nThe agent's own questions heard back: " + std::to_string(f.ownPackets) + "\n";
  t += "Routes: to 224.0.0.251 via " + shown(routeName(f, f.multicastRoute)) + "; default via " +
       shown(routeName(f, f.defaultRoute)) + "\n";
  t += "UDP 5353 with address reuse: " + shown(f.mdnsPort) + "\n";
  if (!f.listenError.empty()) t += "Asking failed: " + shown(f.listenError) + "\n";
  if (f.firewall) {
    const Firewall& fw = *f.firewall;
    t += "Firewall: blocks the agent: " + shown(fw.blocksAgent);
    if (!fw.why.empty()) t += " (" + shown(fw.why) + ")";
    t += "\n  current profiles:";
    // Three cases: not read prints "unknown", read but empty prints "none", otherwise the entries
    // follow. The rules below are printed the same way.
    if (!fw.profiles) t += " unknown";
    if (fw.profiles && fw.profiles->empty()) t += " none";
    if (fw.profiles) {
      for (const auto& p : *fw.profiles) {
        t += " " + shown(p.profile) + " (on: " + shown(p.enabled) +
             ", blocks all inbound: " + shown(p.blockAllInbound) +
             ", inbound by default: " + shown(p.defaultInbound) + ")";
      }
    }
    t += "\n  rules naming the agent:";
    if (!fw.rules) t += " unknown";
    if (fw.rules && fw.rules->empty()) t += " none";
    if (fw.rules) {
      // Inside this loop r is a firewall rule and hides the report parameter of the same name.
      for (const auto& r : *fw.rules) {
        t += "\n    \"" + shown(r.name) + "\": " + shown(r.direction) + ", " + shown(r.action) +
             (r.enabled ? ", enabled" : ", disabled") + ", profiles:";
        for (const auto& p : r.profiles) t += " " + shown(p);
      }
    }
    t += "\n";
  }
  if (f.device) {
    const Device& d = *f.device;
    t += "Phone " + shown(d.host) + ":" + std::to_string(d.port) + ": " + shown(d.probe) + " after " +
         std::to_string(d.ms) + " ms; neighbour table: " + shown(d.neighbour) + "; " +
         (d.network ? "inside the network of " + shown(*d.network) : "outside every network") + "\n";
  }
  return t;
}

}  // namespace diagnose
