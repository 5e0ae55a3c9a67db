// The decisions of a diagnosis as tables: what an adapter is, what Windows'
// answers about categories and the firewall mean (Wine cannot give real
// ones), and which findings a set of facts supports, in what order.
#include "diagnose/report.hpp"

#include "common/json.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace diagnose {
namespace {

using platform::LinkMedia;
namespace win = platform::win;

constexpr std::int32_t kOk = 0;
constexpr std::int32_t kNotImpl = win::kENotImpl;
// The top bit is set, so the cast gives a negative number, which is how an HRESULT marks failure.
constexpr std::int32_t kClassNotRegistered = static_cast<std::int32_t>(0x80040154u);

TEST(ClassifyAdapterTest, ByMediaNameAndMacNeverByDriver) {
  // Some rows pin the order of the tests in ClassifyAdapter, such as an Ethernet link with a VPN's
  // description. Others pin near misses, such as "tunnel-lab", which starts like a tunnel but must
  // stay Ethernet.
  const struct {
    const char* why;
    LinkMedia media;
    const char* name;
    const char* description;
    std::vector<std::uint8_t> mac;
    Kind want;
  } kCases[] = {
      {"a namespace's veth", LinkMedia::kEthernet, "b0", "", {0x32, 0x15, 0xec, 1, 2, 3}, Kind::kEthernet},
      {"Wi-Fi", LinkMedia::kWifi, "Wi-Fi", "Intel(R) Wi-Fi 6 AX201 160MHz", {0x3c, 0x6a, 0xa7, 1, 2, 3}, Kind::kWifi},
      {"loopback", LinkMedia::kLoopback, "Loopback Pseudo-Interface 1", "", {}, Kind::kLoopback},
      {"Hyper-V, WSL", LinkMedia::kEthernet, "vEthernet (WSL)", "Hyper-V Virtual Ethernet Adapter",
       {0x00, 0x15, 0x5d, 0x9a, 1, 2}, Kind::kVirtual},
      {"Hyper-V's MAC under another name", LinkMedia::kEthernet, "vEthernet", "", {0x00, 0x15, 0x5d, 1, 2, 3},
       Kind::kVirtual},
      {"VirtualBox host-only", LinkMedia::kEthernet, "Ethernet 2", "VirtualBox Host-Only Ethernet Adapter",
       {0x0a, 0x00, 0x27, 0, 0, 9}, Kind::kVirtual},
      {"VMware", LinkMedia::kEthernet, "VMware Network Adapter VMnet8", "", {0x00, 0x50, 0x56, 0xc0, 0, 8},
       Kind::kVirtual},
      {"Docker's bridge", LinkMedia::kEthernet, "docker0", "", {0x02, 0x42, 0xac, 0x11, 0, 2}, Kind::kVirtual},
      {"Docker's name, another MAC", LinkMedia::kEthernet, "br-3f2a9c", "", {0x6e, 1, 2, 3, 4, 5}, Kind::kVirtual},
      {"a Linux tun", LinkMedia::kTunnel, "tun0", "", {}, Kind::kVpn},
      {"a tun as Wine lists it", LinkMedia::kOther, "tun0", "", {}, Kind::kVpn},
      {"WireGuard", LinkMedia::kTunnel, "Home", "WireGuard Tunnel", {}, Kind::kVpn},
      {"TAP-Windows, an Ethernet link", LinkMedia::kEthernet, "Ethernet 3", "TAP-Windows Adapter V9",
       {0x00, 0xff, 0x12, 1, 2, 3}, Kind::kVpn},
      {"AnyConnect", LinkMedia::kEthernet, "Ethernet 4",
       "Cisco AnyConnect Secure Mobility Client Virtual Miniport Adapter for Windows x64", {}, Kind::kVpn},
      {"a name that only starts like a tunnel", LinkMedia::kEthernet, "tunnel-lab", "", {0x32, 1, 2, 3, 4, 5},
       Kind::kEthernet},
      {"Bluetooth", LinkMedia::kOther, "Bluetooth Network Connection", "Bluetooth Device (PAN)", {}, Kind::kOther},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    // Compares the texts and not the enumerators, so that a failure prints words such as "vpn".
    EXPECT_EQ(KindText(ClassifyAdapter(c.media, c.name, c.description, c.mac)), KindText(c.want));
  }
  // The name "vEthernet" would also match by word, so this checks that the MAC is tried first,
  // along with the exact wording.
  EXPECT_EQ(VirtualReason("vEthernet", "", {0x00, 0x15, 0x5d, 1, 2, 3}), "MAC prefix 00:15:5d (Hyper-V, WSL)");
}

TEST(CategoryOfTest, OnlyAnswersThatWereReadAndAgree) {
  using R = platform::NetworkCategoryRead;
  // The rows cover each way to "unknown" apart: no reads, a failed name, a failed category, a
  // disagreement and an undefined number. The successful rows check that agreeing reads pass
  // through.
  const struct {
    const char* why;
    std::vector<R> reads;
    const char* want;
  } kCases[] = {
      {"no network names the adapter", {}, "unknown"},
      {"private", {{1, kOk, kOk, win::kCategoryPrivate}}, "private"},
      {"public", {{1, kOk, kOk, win::kCategoryPublic}}, "public"},
      {"domain", {{1, kOk, kOk, win::kCategoryDomain}}, "domain"},
      {"Wine: no name, always Public", {{1, kNotImpl, kOk, win::kCategoryPublic}}, "unknown"},
      {"the category not implemented", {{1, kOk, kNotImpl, -1}}, "unknown"},
      {"two networks agree", {{1, kOk, kOk, win::kCategoryPrivate}, {1, kOk, kOk, win::kCategoryPrivate}},
       "private"},
      {"two networks disagree", {{1, kOk, kOk, win::kCategoryPrivate}, {1, kOk, kOk, win::kCategoryPublic}},
       "unknown"},
      {"a number Windows does not define", {{1, kOk, kOk, 7}}, "unknown"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(CategoryOf(c.reads), c.want);
  }
}

// A current profile as Windows reports it when every read succeeds.
platform::FirewallProfileRead profile(std::int32_t type, bool enabled, int inbound,
                                      bool blockAll = false) {
  // Positional: each result code stands just before the value it covers. A test that needs a
  // failed read overwrites the code afterwards.
  return {type, kOk, enabled, kOk, blockAll, kOk, inbound};
}

// The defaults describe an enabled inbound rule, so a row spells out these arguments only when it
// departs from that.
platform::FirewallRuleRead rule(const char* name, int action, std::int32_t profiles,
                                bool enabled = true, int direction = win::kDirectionIn) {
  return {name, direction, action, enabled, profiles};
}

// Leaves the result codes at their initial values, which count as success: the rows that expect
// "no" depend on it. Failures are set by the caller.
platform::SecurityFacts firewall(std::vector<platform::FirewallProfileRead> profiles,
                                 std::vector<platform::FirewallRuleRead> rules) {
  platform::SecurityFacts f;
  f.windows = true;
  // Has to run before the move on the next line, which takes the elements away from `profiles`.
  for (const auto& p : profiles) f.currentProfiles |= p.type;
  f.profiles = std::move(profiles);
  f.rules = std::move(rules);
  return f;
}

TEST(JudgeFirewallTest, BlocksOnlyWhatWasReadAndNeverGuesses) {
  const auto kPrivate = win::kProfilePrivate, kPublic = win::kProfilePublic;
  const auto kBlock = win::kActionBlock, kAllow = win::kActionAllow;
  auto wine = firewall({}, {});
  // Both reads fail while the firewall object itself stays readable, which differs from the next
  // case, where the object is missing.
  wine.hrProfiles = wine.hrRules = kNotImpl;
  auto notRegistered = firewall({}, {});
  notRegistered.hrFirewall = kClassNotRegistered;
  // The rule list is empty because it was not read. Judging by the list alone would claim that no
  // rule allows the program, so "unknown" is expected.
  auto rulesUnread = firewall({profile(kPublic, true, kBlock)}, {});
  rulesUnread.hrRules = kNotImpl;
  // With the allow rule in place the answer would be "no" if the profile's state were known. The
  // unread state is thus the one thing that can turn it into "unknown".
  auto enabledUnread = firewall({profile(kPrivate, true, kBlock)}, {rule("tovrik-agent", kAllow, kPrivate)});
  enabledUnread.profiles[0].hrEnabled = kNotImpl;
  const struct {
    const char* why;
    platform::SecurityFacts facts;
    const char* want;
    const char* whyStarts;  // the start of Firewall::why when "yes"
  } kCases[] = {
      {"Wine: E_NOTIMPL", wine, "unknown", ""},
      {"no firewall object", notRegistered, "unknown", ""},
      {"allowed on the private network",
       firewall({profile(kPrivate, true, kBlock)}, {rule("tovrik-agent", kAllow, kPrivate)}), "no", ""},
      {"the cancelled prompt's block rule",
       firewall({profile(kPublic, true, kBlock)},
                {rule("tovrik-agent.exe", kBlock, kPublic), rule("tovrik-agent.exe", kAllow, kPrivate)}),
       "yes", "the inbound rule \"tovrik-agent.exe\" blocks this program on the public profile"},
      {"no rule on a public network", firewall({profile(kPublic, true, kBlock)}, {}), "yes",
       "no rule allows this program on the public profile"},
      {"an allow rule for another profile only",
       firewall({profile(kPublic, true, kBlock)}, {rule("tovrik-agent", kAllow, kPrivate)}), "yes", "no rule"},
      {"a block rule for another profile",
       firewall({profile(kPrivate, true, kBlock)},
                {rule("old", kBlock, win::kProfileDomain), rule("tovrik-agent", kAllow, kPrivate)}),
       "no", ""},
      {"a disabled block rule",
       firewall({profile(kPrivate, true, kBlock)},
                {rule("old", kBlock, kPrivate, false), rule("tovrik-agent", kAllow, kPrivate)}),
       "no", ""},
      {"an outbound block rule",
       firewall({profile(kPrivate, true, kBlock)},
                {rule("out", kBlock, kPrivate, true, win::kDirectionOut), rule("in", kAllow, kPrivate)}),
       "no", ""},
      {"an all-profiles block rule", firewall({profile(kPrivate, true, kAllow)}, {rule("x", kBlock, win::kProfileAll)}),
       "yes", "the inbound rule \"x\""},
      {"the firewall off", firewall({profile(kPublic, false, kBlock)}, {}), "no", ""},
      {"inbound allowed by default", firewall({profile(kPublic, true, kAllow)}, {}), "no", ""},
      {"all inbound blocked",
       firewall({profile(kPrivate, true, kBlock, true)}, {rule("tovrik-agent", kAllow, kPrivate)}), "yes",
       "the private profile blocks all incoming connections"},
      {"two adapters, two profiles",
       firewall({profile(kPrivate, true, kBlock), profile(kPublic, true, kBlock)},
                {rule("tovrik-agent", kAllow, kPrivate)}),
       "yes", "no rule allows this program on the public profile"},
      {"rules unread", rulesUnread, "unknown", ""},
      {"a profile's state unread", enabledUnread, "unknown", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    const Firewall fw = JudgeFirewall(c.facts);
    EXPECT_EQ(fw.blocksAgent, c.want);
    // Tests for a prefix, so the rest of the sentence may change freely. An empty `whyStarts`
    // matches any text, so those rows check the verdict alone.
    EXPECT_EQ(fw.why.rfind(c.whyStarts, 0), 0u) << fw.why;
  }

  const Firewall shown = JudgeFirewall(wine);
  // The lists must be unset, not empty, or the report would show facts that were never read.
  EXPECT_FALSE(shown.profiles);
  EXPECT_FALSE(shown.rules);
  const Firewall read = JudgeFirewall(
      firewall({profile(kPublic, true, kBlock)}, {rule("tovrik-agent.exe", kBlock, kPublic | kPrivate)}));
  // Asserts instead of expecting, because the lines below dereference the optional and index its
  // first element.
  ASSERT_TRUE(read.profiles && read.profiles->size() == 1);
  EXPECT_EQ((*read.profiles)[0].profile, "public");
  EXPECT_EQ((*read.profiles)[0].defaultInbound, "block");
  ASSERT_TRUE(read.rules && read.rules->size() == 1);
  // The mask was built as public then private, but the names come in profileNames' own order.
  EXPECT_EQ((*read.rules)[0].profiles, (std::vector<std::string>{"private", "public"}));
}

// The lab's agent as facts: a0 (10.77.1.1/24, the default and multicast
// route) and b0 (192.168.77.1/24, the phone's network), both asked on, the
// phone heard on b0 by multicast and by unicast.
Facts healthy() {
  // The baseline the decision tests start from. It must yield no findings by itself, which the
  // first row of FindingsAndTheirOrder checks, so every finding in another row comes from that
  // row's change.
  Facts f;
  f.timeout = std::chrono::milliseconds(3000);
  Interface a0;
  a0.name = "a0";
  a0.kind = Kind::kEthernet;
  a0.up = true;
  a0.ipv4 = {{{10, 77, 1, 1}, 24}};
  a0.gateway = "10.77.1.2";
  a0.isPrivate = a0.sweep = a0.browse = true;
  a0.join = "ok";
  a0.neighbours = 0;
  // b0 starts as a copy, so a field set on a0 above this line applies to both adapters. Only the
  // differences follow.
  Interface b0 = a0;
  b0.name = "b0";
  b0.ipv4 = {{{192, 168, 77, 1}, 24}};
  // Without this the copy would keep a0's gateway.
  b0.gateway.reset();
  // In order: 2 group packets, 6 direct replies, 1 host and its services. The adb types among them
  // turn several findings into warnings unless a test takes them away.
  b0.heard = Heard{2, 6, 1, {"_ipp._tcp", "_adb-tls-pairing._tcp", "_adb-tls-connect._tcp"}};
  b0.neighbours = 1;
  f.interfaces = {a0, b0};
  f.adaptersKnown = f.routesKnown = true;
  // Index 0 is a0. Tests that add adapters append them, so this index keeps its meaning.
  f.multicastRoute = f.defaultRoute = 0;
  f.ownPackets = 12;
  return f;
}

// The reference leads into the vector, so it must not be kept across a push_back. A name that is
// not there throws, so a mistyped one cannot pass unnoticed.
Interface& adapter(Facts& f, const char* name) {
  for (auto& i : f.interfaces) {
    if (i.name == name) return i;
  }
  throw std::runtime_error(name);
}

// Clears the adapters' traffic but not `elsewhere`, which healthy() leaves untouched.
void silence(Facts& f) {
  for (auto& i : f.interfaces) i.heard = Heard{};
}

Device device(const char* probe, std::optional<std::string> network = "b0", const char* host = "192.168.77.20") {
  // The neighbour state follows from the network: "resolved" when the phone lies on one of the
  // adapters' networks, "off-link" when it lies on none. The probe always takes 1000 ms.
  return Device{host, 5555, probe, 1000, network ? "resolved" : "off-link", network};
}

// Has a /20, so it also serves the row which checks that a virtual adapter draws no
// "network-wider-than-24". It has heard nothing and holds no route until a test gives it one.
Interface virtualAdapter() {
  Interface v;
  v.name = "vEthernet";
  v.kind = Kind::kVirtual;
  v.vendor = "00:15:5d";
  v.up = v.isPrivate = v.sweep = v.browse = true;
  v.ipv4 = {{{172, 20, 0, 1}, 20}};
  v.join = "ok";
  return v;
}

TEST(DecideTest, FindingsAndTheirOrder) {
  // Each row changes a fresh copy of healthy() and lists all the codes expected, so an unexpected
  // extra finding fails it as surely as a missing one.
  const struct {
    const char* why;
    std::function<void(Facts&)> change;
    std::vector<std::string> want;  // codes in order; a "!" before a code: a warning
  } kCases[] = {
      {"a phone advertising", [](Facts&) {}, {}},
      {"no private network",
       [](Facts& f) {
         // Without this the phone would still be heard on b0, and "no-mdns-traffic" would not
         // follow.
         silence(f);
         // A /16, yet no "network-wider-than-24" is expected, because lanAddress turns link-local
         // addresses away.
         f.interfaces[0].ipv4 = {{{169, 254, 7, 9}, 16}};
         f.interfaces[1].ipv4.clear();
         f.interfaces[1].ipv6 = 2;
         for (auto& i : f.interfaces) i.browse = false;
       },
       {"no-private-network", "no-mdns-traffic"}},
      {"the port held, the phone heard by unicast",
       [](Facts& f) {
         f.mdnsPort = "in-use";
         for (auto& i : f.interfaces) i.join = "not asked";
         // Six direct replies remain, among them the phone's, so the held port is a warning. The
         // port is not "ok", so the missing group packets don't count as blocked multicast.
         adapter(f, "b0").heard.groupPackets = 0;
       },
       {"!mdns-port-held"}},
      {"a typed phone on another subnet",
       [](Facts& f) { f.device = device("no-answer", std::nullopt, "192.168.99.5"); },
       {"device-other-subnet", "device-no-answer"}},
      {"a typed phone that refuses", [](Facts& f) { f.device = device("refused"); }, {"device-refused"}},
      {"a typed phone that answers", [](Facts& f) { f.device = device("open"); }, {}},
      {"a blocking firewall on a public network, multicast dropped",
       [](Facts& f) {
         f.windows = true;
         for (auto& i : f.interfaces) i.category = "public";
         // The optional has to be filled before its members can be set.
         f.firewall = Firewall{};
         f.firewall->blocksAgent = "yes";
         f.firewall->why = "no rule allows this program on the public profile";
         silence(f);
         // No group packets but 4 direct replies within 3000 ms gives "mdns-blocked-inbound". The
         // lack of an adb service gives "no-adb-service" and makes the other three blocking.
         adapter(f, "b0").heard = Heard{0, 4, 2, {"_ipp._tcp"}};
       },
       {"firewall-blocks-agent", "public-network", "mdns-blocked-inbound", "no-adb-service"}},
      {"multicast silence in a window too short to tell",
       [](Facts& f) {
         // Below the 1500 ms needed to judge silence. With healthy()'s 3000 ms the same traffic
         // would also give "mdns-blocked-inbound".
         f.timeout = std::chrono::milliseconds(1000);
         silence(f);
         adapter(f, "a0").heard = Heard{0, 3, 1, {"_ipp._tcp"}};
       },
       {"no-adb-service"}},
      {"a VPN's routes and a virtual adapter, the phone found",
       [](Facts& f) {
         Interface tun;
         tun.name = "tun0";
         tun.kind = Kind::kVpn;
         tun.ipv4 = {{{10, 8, 0, 2}, 24}};
         // The order of the two pushes fixes the indices: the tunnel becomes 2 and the virtual
         // adapter 3.
         f.interfaces.push_back(tun);
         f.interfaces.push_back(virtualAdapter());
         // Only the multicast route moves to the tunnel, and that alone is enough for "vpn-route".
         // The phone is still heard on b0, so both findings are warnings.
         f.multicastRoute = 2;
       },
       {"!vpn-route", "!virtual-adapter"}},
      {"a virtual adapter holding the routes, nothing found",
       [](Facts& f) {
         silence(f);
         f.interfaces.push_back(virtualAdapter());
         // Index 2 is the virtual adapter just added. Holding a route while no phone is heard
         // makes its finding blocking.
         f.multicastRoute = f.defaultRoute = 2;
       },
       {"virtual-adapter", "no-mdns-traffic"}},
      {"nothing from other hosts", silence, {"no-mdns-traffic"}},
      {"a printer only",
       [](Facts& f) {
         silence(f);
         // Three group packets show that multicast gets in, so the missing service is the only
         // finding.
         adapter(f, "a0").heard = Heard{3, 3, 1, {"_ipp._tcp"}};
       },
       {"no-adb-service"}},
      {"a printer only, on a /16",
       [](Facts& f) {
         adapter(f, "b0").ipv4 = {{{192, 168, 77, 1}, 16}};
         // Replaces the phone's services with a printer's, and a0 has heard nothing, so no adb
         // service is left. The missing service blocks, and the wide network follows as a warning.
         adapter(f, "b0").heard = Heard{3, 3, 1, {"_ipp._tcp"}};
       },
       {"no-adb-service", "!network-wider-than-24"}},
      {"a /16 with the phone found", [](Facts& f) { adapter(f, "b0").ipv4 = {{{192, 168, 77, 1}, 16}}; },
       {"!network-wider-than-24"}},
      {"a /20 virtual adapter is no wider network", [](Facts& f) { f.interfaces.push_back(virtualAdapter()); },
       {"!virtual-adapter"}},
      {"the adapters not read in time: nothing to conclude about them",
       [](Facts& f) {
         f.interfaces.clear();
         f.adaptersKnown = f.routesKnown = false;
         f.multicastRoute = f.defaultRoute = std::nullopt;
         // Keeps a phone heard although there are no adapters. With this empty too, the packet
         // total would be zero and "no-mdns-traffic" would appear.
         f.elsewhere = Heard{2, 6, 1, {"_adb-tls-connect._tcp"}};
       },
       {}},
      {"asking failed: silence proves nothing",
       [](Facts& f) {
         silence(f);
         // Any text here switches off the checks of traffic. The silence set up above would
         // otherwise give "no-mdns-traffic".
         f.listenError = "mdns: send: Network is unreachable";
       },
       {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    // Built anew for each row, so one row's changes cannot reach the next.
    Facts f = healthy();
    c.change(f);
    std::vector<std::string> got;
    for (const auto& x : Decide(f)) {
      // Puts code and severity into one string, so the comparison below checks order and blocking
      // together.
      got.push_back((x.blocking ? "" : "!") + x.code);
      EXPECT_FALSE(x.evidence.empty() || x.advice.empty()) << x.code;
    }
    EXPECT_EQ(got, c.want);
  }
}

// The evidence names the facts a person can check.
TEST(DecideTest, EvidenceNamesTheFacts) {
  Facts f = healthy();
  silence(f);
  // One host, so that the singular "1 other host" is checked along with the window and the service
  // list.
  adapter(f, "a0").heard = Heard{3, 3, 1, {"_ipp._tcp"}};
  auto findings = Decide(f);
  ASSERT_FALSE(findings.empty());
  EXPECT_EQ(findings[0].evidence,
            "1 other host sent mDNS in 3000 ms (services seen: _ipp._tcp), but none offers "
            "wireless debugging");

  f = healthy();
  // The phone's services are still heard on b0, so the typed phone's silence is the only finding
  // and stands at index 0.
  f.device = device("no-answer");
  findings = Decide(f);
  ASSERT_FALSE(findings.empty());
  EXPECT_EQ(findings[0].evidence.rfind("192.168.77.20:5555 did not answer within 1000 ms; the "
                                       "neighbour table knows its link address", 0),
            0u)
      << findings[0].evidence;

  f = healthy();
  adapter(f, "b0").ipv4 = {{{192, 168, 77, 1}, 16}};
  findings = Decide(f);
  ASSERT_FALSE(findings.empty());
  EXPECT_EQ(findings[0].evidence, "b0 has 192.168.77.1/16: the scan searches only 192.168.77.0/24 of that network");
}

TEST(ReportTest, JsonAndTextLeadWithTheFindings) {
  Report r;
  r.facts = healthy();
  r.facts.device = device("refused");
  r.findings = Decide(r.facts);
  r.elapsed = std::chrono::milliseconds(1012);
  // Sorted members give the JSON a fixed order. The searches below need it: "advice" has to come
  // first in a finding, and the device's members have to stand in alphabetical order.
  const std::string json = common::ToJSON(ToJSON(r), common::Members::kSorted);
  EXPECT_NE(json.find("\"findings\":[{\"advice\":\"Wireless debugging is off"), std::string::npos) << json;
  EXPECT_NE(json.find("\"code\":\"device-refused\""), std::string::npos);
  EXPECT_NE(json.find("\"device\":{\"host\":\"192.168.77.20\",\"ms\":1000,\"neighbour\":\"resolved\","
                      "\"network\":\"b0\",\"port\":5555,\"probe\":\"refused\"}"),
            std::string::npos)
      << json;
  // The facts hold the routes as indices, and the output must show the adapter's name instead.
  EXPECT_NE(json.find("\"routes\":{\"default\":\"a0\",\"multicast\":\"a0\"}"), std::string::npos);
  EXPECT_EQ(json.find("\"firewall\""), std::string::npos);  // Windows only

  const std::string text = ToText(r);
  const auto first = text.find("1. [device-refused] Wireless debugging is off");
  // Stops here if the finding is missing, because the comparison of positions below would mean
  // nothing with `npos`.
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_LT(first, text.find("Adapters:"));
  EXPECT_NE(text.find("Phone 192.168.77.20:5555: refused after 1000 ms"), std::string::npos);
}

}  // namespace
}  // namespace diagnose
