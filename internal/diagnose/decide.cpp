// From facts to findings: which causes the facts support, whether each
// explains a phone that is not found, and in what order to show them.
#include "diagnose/report.hpp"

#include "scan/scan.hpp"

#include <algorithm>
#include <string>

namespace diagnose {
namespace {

// The codes, most likely cause first: findings that block are shown in
// this order, then the warnings in the same order.
constexpr std::string_view kOrder[] = {
    "no-private-network", "mdns-port-held",   "device-other-subnet", "device-refused",
    "device-no-answer",   "firewall-blocks-agent", "public-network", "vpn-route",
    "virtual-adapter",    "mdns-blocked-inbound",  "no-mdns-traffic", "no-adb-service",
    "network-wider-than-24"};

// A responder multicasts a record at most once a second (RFC 6762 section
// 6) and holds back an answer that falls sooner: in a shorter window a
// silent group socket proves nothing.
constexpr std::chrono::milliseconds kSilenceWindow{1500};

// Position in kOrder, from 0 to 12. A code that is not in the table gets 13 and sorts after the
// others of its group, so a new finding needs an entry there.
std::size_t rank(std::string_view code) {
  return static_cast<std::size_t>(std::find(std::begin(kOrder), std::end(kOrder), code) -
                                  std::begin(kOrder));
}

bool linkLocal(const platform::Ipv4Prefix& p) { return p.addr[0] == 169 && p.addr[1] == 254; }

// A private address a phone can share with this computer: private, not
// loopback, not link-local.
bool lanAddress(const platform::Ipv4Prefix& p) {
  // Link-local has to be excluded separately, because IsPrivateHost is also used for -host, where
  // 169.254.x.x is an accepted range.
  return p.addr[0] != 127 && !linkLocal(p) && scan::IsPrivateHost(AddrText(p.addr));
}

std::string join(const std::vector<std::string>& items, const char* sep = ", ") {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += sep;
    out += i;
  }
  return out;
}

// Only 1 takes the singular, so zero reads "0 packets".
std::string plural(int n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Whole-string comparison: a type with a domain or a trailing dot after "_tcp" would not match.
bool adbService(const std::string& type) {
  return type == "_adb-tls-connect._tcp" || type == "_adb-tls-pairing._tcp" || type == "_adb._tcp";
}

// What the adapters heard, added up.
struct totals {
  // `group` counts packets heard by multicast and `query` the direct replies to questions. `hosts`
  // is the plain sum of the adapters' counts, with no check for one host heard on two of them.
  int group = 0, query = 0, hosts = 0;
  // Set once any wireless debugging service was heard. Several findings use it to become warnings,
  // since a phone that was heard shows that discovery works despite them.
  bool adb = false;
  // Distinct types in the order they were first heard, which is the order the evidence prints.
  std::vector<std::string> services;
};

totals addUp(const Facts& f) {
  totals t;
  const auto take = [&](const Heard& h) {
    t.group += h.groupPackets;
    t.query += h.queryPackets;
    t.hosts += h.hosts;
    for (const auto& s : h.services) {
      t.adb = t.adb || adbService(s);
      if (std::find(t.services.begin(), t.services.end(), s) == t.services.end()) {
        t.services.push_back(s);
      }
    }
  };
  for (const auto& i : f.interfaces) take(i.heard);
  // Packets not tied to a listed adapter count as well. When the adapters could not be read, this
  // is the only place a phone can show up.
  take(f.elsewhere);
  return t;
}

// The adapters that are up and not loopback.
std::vector<const Interface*> upAdapters(const Facts& f) {
  // The pointers lead into `f.interfaces` and hold as long as that vector is unchanged.
  // routesAndVirtual compares them with the routes' adapters by address.
  std::vector<const Interface*> out;
  for (const auto& i : f.interfaces) {
    if (i.up && i.kind != Kind::kLoopback) out.push_back(&i);
  }
  return out;
}

std::string windowText(const Facts& f) { return std::to_string(f.timeout.count()) + " ms"; }

// Serves one diagnosis: the constructor adds up the traffic, each check appends its findings to
// `out_`, and Run sorts them and hands them over. It keeps a reference to the facts, which must
// outlive it.
class decider {
 public:
  explicit decider(const Facts& f) : f_(f), t_(addUp(f)) {}

  // The checks don't depend on one another, so their order here shows only between findings of
  // equal rank.
  std::vector<Finding> Run() {
    noPrivateNetwork();
    mdnsPortHeld();
    device();
    firewall();
    publicNetwork();
    routesAndVirtual();
    traffic();
    widerThan24();
    // Blocking comes before rank: a blocking "no-mdns-traffic" (rank 10) precedes a
    // "virtual-adapter" warning (rank 8). The stable sort keeps several findings of one code in
    // adapter order.
    std::stable_sort(out_.begin(), out_.end(), [](const Finding& a, const Finding& b) {
      if (a.blocking != b.blocking) return a.blocking;
      return rank(a.code) < rank(b.code);
    });
    // `out_` is a member, so without the move it would be copied. Afterwards it no longer holds
    // the findings, so Run is good for one call.
    return std::move(out_);
  }

 private:
  void add(std::string code, bool blocking, std::string evidence, std::string advice) {
    out_.push_back(Finding{std::move(code), blocking, std::move(evidence), std::move(advice)});
  }

  void noPrivateNetwork() {
    if (!f_.adaptersKnown) return;  // not read in time: nothing to conclude
    for (const Interface* i : upAdapters(f_)) {
      // A single LAN address on any adapter that is up ends the check, even on a virtual or VPN
      // adapter.
      if (std::any_of(i->ipv4.begin(), i->ipv4.end(), lanAddress)) return;
    }
    std::vector<std::string> seen;
    for (const Interface* i : upAdapters(f_)) {
      std::vector<std::string> addrs;
      for (const auto& p : i->ipv4) addrs.push_back(AddrText(p.addr));
      // The test for emptiness is needed because `all_of` is true for an empty list, which would
      // report an adapter without addresses as link-local. An adapter with neither IPv4 nor IPv6
      // addresses is left out of the evidence.
      if (!i->ipv4.empty() && std::all_of(i->ipv4.begin(), i->ipv4.end(), linkLocal)) {
        seen.push_back(i->name + " has only " + join(addrs) +
                       " (169.254: it got no address from the network)");
      } else if (!i->ipv4.empty()) {
        seen.push_back(i->name + " has " + join(addrs));
      } else if (i->ipv6 > 0) {
        seen.push_back(i->name + " has IPv6 addresses only");
      }
    }
    std::string evidence =
        "no adapter that is up has a private IPv4 address (10.x.x.x, 172.16.x.x to 172.31.x.x, "
        "192.168.x.x)";
    // Joined with semicolons because the addresses inside one item are already separated by
    // commas.
    if (!seen.empty()) evidence += ": " + join(seen, "; ");
    add("no-private-network", true, evidence,
        "Connect this computer to the same Wi-Fi network as the phone (or to the phone's "
        "hotspot), then try again.");
  }

  void mdnsPortHeld() {
    if (f_.mdnsPort != "in-use" && f_.mdnsPort != "access-denied") return;
    // Only a warning once a phone's service was heard: direct replies to the agent's questions can
    // arrive even while the port is held.
    add("mdns-port-held", !t_.adb,
        std::string("UDP port 5353 could not be opened with address reuse (") +
            (f_.mdnsPort == "in-use" ? "in use" : "access denied") +
            "): another program holds it for itself, so answers that phones send by multicast "
            "cannot reach the agent",
        "Close the other program that holds the mDNS port for itself (another device-discovery "
        "or phone tool, a second mDNS responder), or restart the computer, then try again.");
  }

  // Can add two findings for one phone: an address outside every network that also gives no answer
  // yields both "device-other-subnet" and "device-no-answer". No typed phone means no finding.
  void device() {
    if (!f_.device) return;
    const Device& d = *f_.device;
    const std::string target = d.host + ":" + std::to_string(d.port);
    if (!d.network) {
      std::vector<std::string> nets;
      for (const Interface* i : upAdapters(f_)) {
        for (const auto& p : i->ipv4) nets.push_back(PrefixText(p) + " on " + i->name);
      }
      std::string evidence = d.host + " lies outside every network of this computer";
      if (!nets.empty()) evidence += " (" + join(nets) + ")";
      std::string advice =
          "The phone is on a different network from this computer (another Wi-Fi, a guest "
          "network, or Wi-Fi while the computer uses Ethernet on another subnet). Connect both "
          "to the same network: discovery and the scan do not cross networks.";
      // A connection that opened shows that routing reaches the phone across subnets, so the
      // finding drops to a warning and the advice mentions connecting by address.
      if (d.probe == "open") {
        evidence += ", though it accepted a connection on port " + std::to_string(d.port);
        advice += " Connecting by its address works meanwhile.";
      }
      add("device-other-subnet", d.probe != "open", evidence, advice);
    }
    if (d.probe == "refused") {
      // Blocking whatever mDNS heard, because this is about the typed phone, and a service heard
      // may belong to another one.
      add("device-refused", true,
          target + " refused the connection after " + std::to_string(d.ms) +
              " ms: the phone is there, but nothing listens on that port",
          "Wireless debugging is off, or its port has changed (it changes every time wireless "
          "debugging is turned on). On the phone open Settings > Developer options > Wireless "
          "debugging, turn it on, and use the IP address and port it shows now.");
    } else if (d.probe == "no-answer" || d.probe == "unreachable") {
      std::string evidence = target + (d.probe == "unreachable"
                                           ? " is unreachable (" + std::to_string(d.ms) + " ms)"
                                           : " did not answer within " + std::to_string(d.ms) + " ms");
      // Tells a host that is present but silent from an address nobody claims. Other values, such
      // as "off-link", add nothing to the evidence.
      if (d.neighbour == "resolved") {
        evidence += "; the neighbour table knows its link address, so something holds that "
                    "address on the network but does not answer on that port";
      } else if (d.neighbour == "unresolved") {
        evidence += "; nothing on the network answered for that address";
      }
      add("device-no-answer", true, evidence,
          "Wake the phone and keep its screen on (a sleeping phone may not answer), and check "
          "that it is on the same Wi-Fi as this computer and that its IP address has not "
          "changed. Guest, hotel and company Wi-Fi often keep devices apart: use a home network "
          "or the phone's hotspot.");
    }
  }

  void firewall() {
    // Only a proven "yes" counts. Both "unknown" and an unset firewall stay silent here.
    if (!f_.firewall || f_.firewall->blocksAgent != "yes") return;
    add("firewall-blocks-agent", !t_.adb,
        "Windows Defender Firewall: " + f_.firewall->why,
        "Allow the agent through the firewall: Windows Security > Firewall & network protection "
        "> Allow an app through firewall > tovrik-agent, tick Private, and delete any block rules "
        "for it (Advanced settings > Inbound Rules): cancelling the firewall's question when the "
        "agent first ran makes them. Then start the agent again.");
  }

  void publicNetwork() {
    std::vector<std::string> names;
    for (const Interface* i : upAdapters(f_)) {
      // Only adapters the agent asks on count, because the category of any other network does not
      // affect discovery. All of them share one finding.
      if (i->category == "public" && i->browse) names.push_back(i->name);
    }
    if (names.empty()) return;
    add("public-network", !t_.adb, "Windows treats the network on " + join(names) + " as Public",
        "If this is your home or work network, make it private: Settings > Network & internet > "
        "Wi-Fi (or Ethernet) > the network's properties > Network profile type: Private. On a "
        "Public network Windows keeps the answers of phones from reaching the agent.");
  }

  // Gives null both for an unset route and for an index beyond the list, so callers need only one
  // test.
  const Interface* routeAdapter(const std::optional<std::size_t>& i) const {
    return i && *i < f_.interfaces.size() ? &f_.interfaces[*i] : nullptr;
  }

  void routesAndVirtual() {
    const Interface* mc = routeAdapter(f_.multicastRoute);
    const Interface* def = routeAdapter(f_.defaultRoute);
    std::vector<std::string> vpnRoutes;
    if (mc && mc->kind == Kind::kVpn) vpnRoutes.push_back("the route to the mDNS group 224.0.0.251");
    if (def && def->kind == Kind::kVpn) vpnRoutes.push_back("the default route");
    if (!vpnRoutes.empty()) {
      // `def` cannot be null when it is chosen: `vpnRoutes` is not empty, so if the multicast
      // route is not a VPN's, the default route is.
      const Interface* vpn = mc && mc->kind == Kind::kVpn ? mc : def;
      add("vpn-route", !t_.adb,
          join(vpnRoutes, " and ") + (vpnRoutes.size() > 1 ? " go" : " goes") + " through " +
              vpn->name + ", a VPN or tunnel",
          "A VPN is on. Disconnect it while you use wireless debugging, or turn on its option to "
          "allow local network (LAN) access.");
    }
    for (const Interface* i : upAdapters(f_)) {
      // Adds one finding for each virtual adapter that is up and marked private, whether or not a
      // route uses it.
      if (i->kind != Kind::kVirtual || !i->isPrivate) continue;
      std::vector<std::string> addrs;
      for (const auto& p : i->ipv4) addrs.push_back(PrefixText(p));
      std::string evidence = i->name + " is a virtual adapter";
      if (!i->vendor.empty()) evidence += " (MAC prefix " + i->vendor + ")";
      evidence += " with " + join(addrs);
      // Compares addresses within `f_.interfaces`, not names. The adapter blocks only if it holds
      // one of the two routes and no phone was heard; otherwise it is a warning.
      const bool route = i == mc || i == def;
      if (i == mc) evidence += "; the route to the mDNS group uses it";
      if (i == def) evidence += "; the default route uses it";
      add("virtual-adapter", route && !t_.adb, evidence,
          "Virtual adapters of Hyper-V, WSL, VirtualBox, VMware or Docker can take the route "
          "that discovery's questions leave by, and add networks for the scan to search. If the "
          "phone is not found, disable the ones you do not need while you pair (Control Panel > "
          "Network Connections), or type the phone's IP address and port.");
    }
  }

  void traffic() {
    if (!f_.listenError.empty()) return;  // nothing was asked: silence proves nothing
    // Total silence gets its own finding and returns, because "no-adb-service" below would
    // otherwise repeat it with a count of zero hosts.
    if (t_.group + t_.query == 0) {
      std::vector<std::string> asked;
      for (const auto& i : f_.interfaces) {
        if (i.browse) asked.push_back(i.name);
      }
      std::string evidence = "in " + windowText(f_) + " no mDNS packet came from any other host";
      if (!asked.empty()) evidence += " on " + join(asked);
      evidence += "; only this computer's own questions came back (" +
                  plural(f_.ownPackets, "packet", "packets") + ")";
      for (const auto& i : f_.interfaces) {
        if (i.browse && i.neighbours == 0) {
          evidence += "; the neighbour table knows no device on " + i.name +
                      (i.gateway ? " besides its gateway" : "");
        }
      }
      add("no-mdns-traffic", true, evidence,
          "Nothing else on this network answers mDNS. Guest, hotel and company Wi-Fi often keep "
          "devices apart (client isolation), and some routers drop multicast: use a home network "
          "or the phone's hotspot, or type the phone's IP address and port from its Wireless "
          "debugging screen.");
      return;
    }
    // Silence on the group means something only if the port was opened and at least one adapter
    // joined the group. Otherwise the socket had no way to hear multicast.
    const bool groupOpen = f_.mdnsPort == "ok" &&
                           std::any_of(f_.interfaces.begin(), f_.interfaces.end(),
                                       [](const Interface& i) { return i.join == "ok"; });
    // With a 3000 ms window, no group packets and 4 direct replies, this fires. The same counts in
    // 1000 ms do not, as that is under the 1500 ms needed.
    if (groupOpen && t_.group == 0 && t_.query > 0 && f_.timeout >= kSilenceWindow) {
      add("mdns-blocked-inbound", !t_.adb,
          "in " + windowText(f_) + " the agent's mDNS socket (UDP 5353) heard nothing from other "
              "hosts, while " + plural(t_.query, "direct reply", "direct replies") + " from " +
              plural(t_.hosts, "host", "hosts") +
              " reached its questions: multicast mDNS is dropped on its way in",
          f_.windows
              ? "Windows lets only direct replies through. Allow tovrik-agent through Windows "
                "Defender Firewall on this network, or make the network Private: phones that "
                "answer by multicast, as newer Android versions do, are not found until then."
              : "A firewall on this computer drops incoming multicast to UDP port 5353 "
                "(224.0.0.251): allow mDNS in. Phones that answer by multicast, as newer Android "
                "versions do, are not found until then.");
    }
    // Not an alternative to the finding above: when multicast is dropped and the direct replies
    // came from, say, a printer only, both are reported.
    if (!t_.adb) {
      std::string evidence =
          plural(t_.hosts, "other host", "other hosts") + " sent mDNS in " + windowText(f_);
      if (!t_.services.empty()) evidence += " (services seen: " + join(t_.services) + ")";
      evidence += ", but none offers wireless debugging";
      add("no-adb-service", true, evidence,
          "Turn on Wireless debugging on the phone (Settings > Developer options > Wireless "
          "debugging), keep its screen on while you search, and check that it uses the same "
          "Wi-Fi as this computer.");
    }
  }

  void widerThan24() {
    // Reports each address on its own and never as blocking. Virtual and VPN adapters are passed
    // over.
    for (const Interface* i : upAdapters(f_)) {
      if (i->kind == Kind::kVirtual || i->kind == Kind::kVpn) continue;
      for (const auto& p : i->ipv4) {
        if (p.length >= 24 || !lanAddress(p)) continue;
        add("network-wider-than-24", false,
            i->name + " has " + PrefixText(p) + ": the scan searches only " +
                std::to_string(p.addr[0]) + "." + std::to_string(p.addr[1]) + "." +
                std::to_string(p.addr[2]) + ".0/24 of that network",
            "A phone elsewhere on this larger network is found by discovery but not by the scan: "
            "if discovery does not list it, type its IP address and port.");
      }
    }
  }

  const Facts& f_;
  totals t_;
  std::vector<Finding> out_;
};

}  // namespace

// The temporary decider lives until the end of this expression, and the findings are moved out of
// it before it goes.
std::vector<Finding> Decide(const Facts& f) { return decider(f).Run(); }

}  // namespace diagnose
