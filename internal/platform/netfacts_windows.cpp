// Windows branch of what diagnosing discovery reads: adapters, routes and
// neighbours from the IP Helper API; network categories from
// INetworkListManager and the firewall from INetFwPolicy2 (COM). Every
// answer is kept as it came, HRESULTs included: what they mean is decided
// elsewhere, and an API that is not implemented is never taken for a fact.
#include "platform/netfacts.hpp"
#include "platform/windows_shared.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
// The firewall's class and interface ids are defined here (MinGW's libuuid
// lacks them); the network list's come from libuuid.
#include <initguid.h>
#include <netfw.h>
#include <netlistmgr.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace platform {

// These checks tie the portable constants to the system headers' values. Code that judges the
// facts on another system can then rely on them, and a mismatch stops the build here.
static_assert(win::kENotImpl == static_cast<std::int32_t>(E_NOTIMPL));
static_assert(win::kCategoryPublic == NLM_NETWORK_CATEGORY_PUBLIC &&
              win::kCategoryPrivate == NLM_NETWORK_CATEGORY_PRIVATE &&
              win::kCategoryDomain == NLM_NETWORK_CATEGORY_DOMAIN_AUTHENTICATED);
static_assert(win::kProfileDomain == NET_FW_PROFILE2_DOMAIN &&
              win::kProfilePrivate == NET_FW_PROFILE2_PRIVATE &&
              win::kProfilePublic == NET_FW_PROFILE2_PUBLIC && win::kProfileAll == NET_FW_PROFILE2_ALL);
static_assert(win::kActionBlock == NET_FW_ACTION_BLOCK && win::kActionAllow == NET_FW_ACTION_ALLOW);
static_assert(win::kDirectionIn == NET_FW_RULE_DIR_IN && win::kDirectionOut == NET_FW_RULE_DIR_OUT);

namespace {

using windows_shared::Narrow;

// A COM interface pointer that releases what it holds.
template <class T>
class comPtr {
 public:
  comPtr() = default;
  ~comPtr() { reset(); }
  // A copy would hold the same pointer without a reference of its own, and the second destructor
  // would release it once too often.
  comPtr(const comPtr&) = delete;
  comPtr& operator=(const comPtr&) = delete;
  // For passing to a call that returns an interface through a pointer. It releases the held
  // interface first, because the callee overwrites the slot without looking at it.
  T** put() {
    reset();
    return &p_;
  }
  void** putVoid() { return reinterpret_cast<void**>(put()); }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

// A BSTR that frees itself.
class bstr {
 public:
  ~bstr() { SysFreeString(s_); }
  // Frees the old string before handing out the slot, as comPtr does. SysFreeString accepts null,
  // so the first use needs no check.
  BSTR* put() {
    SysFreeString(s_);
    s_ = nullptr;
    return &s_;
  }
  // A null BSTR stands for an empty string in COM, so readers get L"" and never a null pointer.
  const wchar_t* get() const { return s_ ? s_ : L""; }

 private:
  BSTR s_ = nullptr;
};

// Deleter for the tables that the IP Helper API allocates, which must go back through FreeMibTable
// rather than delete.
template <class Row>
struct mibTableFree {
  void operator()(Row* t) const noexcept { FreeMibTable(t); }
};

// The caller must have checked that sa is an IPv4 address, since the family is not tested here.
// The bytes stay in network order.
std::array<std::uint8_t, 4> bytesOf(const sockaddr* sa) {
  std::array<std::uint8_t, 4> b{};
  std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
  return b;
}

// This exe's path, with the case and form a firewall rule may name it in
// compared by exeMatches.
std::wstring exePath() {
  std::wstring path(MAX_PATH, L'\0');
  // When the path does not fit, GetModuleFileNameW returns the full buffer size, so only n below
  // the size proves a complete path. The buffer doubles from 260 characters to 8320 on the sixth
  // try. After that the result is empty, which exeMatches treats as matching nothing.
  for (int tries = 0; tries < 6; ++tries) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
  return {};
}

// Whether a rule's program (which may hold %ProgramFiles% and the like)
// names `exe`; Windows compares paths without case.
bool exeMatches(const wchar_t* program, const std::wstring& exe) {
  if (!program || !*program || exe.empty()) return false;
  wchar_t expanded[MAX_PATH * 4];
  const DWORD n = ExpandEnvironmentStringsW(program, expanded, static_cast<DWORD>(std::size(expanded)));
  // n counts the terminating null, and a value above the buffer size means the expansion did not
  // fit. In that case, or on failure, the text is compared unexpanded.
  const wchar_t* p = (n > 0 && n <= std::size(expanded)) ? expanded : program;
  return CompareStringOrdinal(p, -1, exe.c_str(), -1, TRUE) == CSTR_EQUAL;
}

// Adds one entry per connection, not per network: a network reached through two adapters yields
// two entries with the same category and different indexes. COM must already be initialized on
// this thread.
void readCategories(SecurityFacts& f) {
  comPtr<INetworkListManager> nlm;
  HRESULT hr = CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL,
                                IID_INetworkListManager, nlm.putVoid());
  comPtr<IEnumNetworks> networks;
  if (SUCCEEDED(hr)) hr = nlm->GetNetworks(NLM_ENUM_NETWORK_CONNECTED, networks.put());
  // Holds the first failure of the two steps, or the success of the listing. With a failure here,
  // an empty categories list does not mean that no network is connected.
  f.hrNetworkList = hr;
  if (FAILED(hr)) return;
  // The bound ends the loop even if the enumerator never reports its end; the inner loop has one
  // for the same reason.
  for (int i = 0; i < 256; ++i) {
    comPtr<INetwork> net;
    ULONG got = 0;
    if (networks->Next(1, net.put(), &got) != S_OK || got == 0) break;
    bstr name;
    const HRESULT hrName = net->GetName(name.put());
    NLM_NETWORK_CATEGORY category = NLM_NETWORK_CATEGORY_PUBLIC;
    const HRESULT hrCategory = net->GetCategory(&category);
    comPtr<IEnumNetworkConnections> conns;
    // Without its connections a network cannot be tied to an adapter index, so it leaves no entry.
    if (FAILED(net->GetNetworkConnections(conns.put()))) continue;
    for (int j = 0; j < 64; ++j) {
      comPtr<INetworkConnection> conn;
      ULONG n = 0;
      if (conns->Next(1, conn.put(), &n) != S_OK || n == 0) break;
      GUID adapter{};
      NET_LUID luid{};
      NET_IFINDEX index = 0;
      // The connection names its adapter by GUID, while the other facts use the interface index.
      // The conversion goes from GUID to LUID to index, and a connection that fails any step is
      // skipped.
      if (FAILED(conn->GetAdapterId(&adapter)) || ConvertInterfaceGuidToLuid(&adapter, &luid) != NO_ERROR ||
          ConvertInterfaceLuidToIndex(&luid, &index) != NO_ERROR) {
        continue;
      }
      // A failed category read still produces an entry, carrying its HRESULT and -1. The initial
      // value of category is therefore not passed on as an answer.
      f.categories.push_back(NetworkCategoryRead{index, static_cast<std::int32_t>(hrName),
                                                 static_cast<std::int32_t>(hrCategory),
                                                 SUCCEEDED(hrCategory) ? static_cast<int>(category) : -1});
    }
  }
}

// Walks the rule collection and keeps the rules whose program is this exe. The collection hands
// out its enumerator as a plain IUnknown, so it must be queried for IEnumVARIANT before use.
// hrRules keeps the first failure of that chain.
void readRules(SecurityFacts& f, INetFwPolicy2* fw) {
  comPtr<INetFwRules> rules;
  comPtr<IUnknown> unknown;
  comPtr<IEnumVARIANT> items;
  HRESULT hr = fw->get_Rules(rules.put());
  if (SUCCEEDED(hr)) hr = rules->get__NewEnum(unknown.put());
  if (SUCCEEDED(hr)) hr = unknown->QueryInterface(IID_IEnumVARIANT, items.putVoid());
  f.hrRules = hr;
  if (FAILED(hr)) return;
  const std::wstring exe = exePath();
  for (int i = 0; i < 100000; ++i) {  // a machine holds hundreds to a few thousand
    VARIANT v;
    VariantInit(&v);
    ULONG got = 0;
    if (items->Next(1, &v, &got) != S_OK || got == 0) break;
    comPtr<INetFwRule> rule;
    // QueryInterface takes a reference of its own, so rule and the VARIANT are released
    // independently of each other.
    if (v.vt == VT_DISPATCH && v.pdispVal &&
        SUCCEEDED(v.pdispVal->QueryInterface(IID_INetFwRule, rule.putVoid()))) {
      bstr program;
      // A rule that names no program gives an empty string here, which exeMatches rejects. Rules
      // that apply to every program are thus not listed.
      if (SUCCEEDED(rule->get_ApplicationName(program.put())) && exeMatches(program.get(), exe)) {
        FirewallRuleRead r;
        bstr name;
        if (SUCCEEDED(rule->get_Name(name.put()))) r.name = Narrow(name.get());
        NET_FW_RULE_DIRECTION dir = NET_FW_RULE_DIR_IN;
        NET_FW_ACTION action = NET_FW_ACTION_BLOCK;
        VARIANT_BOOL enabled = VARIANT_FALSE;
        long profiles = 0;
        // A rule is recorded only when all four properties were read, so the initial values above
        // cannot pass for answers. An unreadable name merely stays empty.
        if (SUCCEEDED(rule->get_Direction(&dir)) && SUCCEEDED(rule->get_Action(&action)) &&
            SUCCEEDED(rule->get_Enabled(&enabled)) && SUCCEEDED(rule->get_Profiles(&profiles))) {
          r.direction = dir;
          r.action = action;
          r.enabled = enabled != VARIANT_FALSE;
          r.profiles = static_cast<std::int32_t>(profiles);
          f.rules.push_back(std::move(r));
        }
      }
    }
    // Drops the reference held by the item, whether or not the rule matched.
    VariantClear(&v);
  }
}

// Reads the current profiles' settings, then the rules. The two are independent: a failure to read
// the profile types is kept in hrProfiles and the rules are still read.
void readFirewall(SecurityFacts& f) {
  comPtr<INetFwPolicy2> fw;
  f.hrFirewall = CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_INetFwPolicy2, fw.putVoid());
  if (FAILED(f.hrFirewall)) return;
  long current = 0;
  f.hrProfiles = fw->get_CurrentProfileTypes(&current);
  if (SUCCEEDED(f.hrProfiles)) {
    f.currentProfiles = static_cast<std::int32_t>(current);
    for (const auto type : {NET_FW_PROFILE2_DOMAIN, NET_FW_PROFILE2_PRIVATE, NET_FW_PROFILE2_PUBLIC}) {
      // current is a bit mask, as several profiles can be active at once. A value of 6 gives
      // entries for private (2) and public (4) and skips domain (1).
      if (!(current & type)) continue;
      FirewallProfileRead p;
      p.type = type;
      VARIANT_BOOL b = VARIANT_FALSE;
      p.hrEnabled = fw->get_FirewallEnabled(type, &b);
      p.enabled = b != VARIANT_FALSE;
      // Reset so that a failing call cannot inherit the answer of the one before it.
      b = VARIANT_FALSE;
      p.hrBlockAll = fw->get_BlockAllInboundTraffic(type, &b);
      p.blockAllInbound = b != VARIANT_FALSE;
      NET_FW_ACTION action = NET_FW_ACTION_BLOCK;
      p.hrInbound = fw->get_DefaultInboundAction(type, &action);
      p.defaultInbound = SUCCEEDED(p.hrInbound) ? static_cast<int>(action) : -1;
      f.profiles.push_back(p);
    }
  }
  readRules(f, fw.operator->());
}

}  // namespace

// The order of the tests matters. Loopback is settled first, then a tunnel type overrides the
// interface type, so an adapter that reports Ethernet together with an encapsulation counts as a
// tunnel.
LinkMedia MediaFromWindows(unsigned long ifType, unsigned long tunnelType) {
  if (ifType == IF_TYPE_SOFTWARE_LOOPBACK) return LinkMedia::kLoopback;
  if (tunnelType != TUNNEL_TYPE_NONE) return LinkMedia::kTunnel;
  switch (ifType) {
    case IF_TYPE_TUNNEL:
    case IF_TYPE_PPP:
    case IF_TYPE_PROP_VIRTUAL:  // WireGuard's and Wintun's adapters
      return LinkMedia::kTunnel;
    case IF_TYPE_IEEE80211:
      return LinkMedia::kWifi;
    case IF_TYPE_ETHERNET_CSMACD:
      return LinkMedia::kEthernet;
    default:
      return LinkMedia::kOther;
  }
}

std::vector<AdapterFacts> Adapters() {
  std::vector<AdapterFacts> out;
  // Gateways are left out of the list unless asked for, and the gateway loop below would then find
  // none.
  const auto buf = windows_shared::AdapterList(GAA_FLAG_INCLUDE_GATEWAYS | GAA_FLAG_SKIP_ANYCAST |
                                               GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER);
  if (buf.empty()) return out;
  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    AdapterFacts f;
    // IfIndex is 0 when the adapter has no IPv4 interface, so an IPv6-only adapter is known by its
    // IPv6 index.
    f.index = a->IfIndex ? a->IfIndex : a->Ipv6IfIndex;
    f.name = Narrow(a->FriendlyName);
    f.description = Narrow(a->Description);
    f.media = MediaFromWindows(a->IfType, a->TunnelType);
    const ULONG macLen = std::min<ULONG>(a->PhysicalAddressLength, MAX_ADAPTER_ADDRESS_LENGTH);
    f.mac.assign(a->PhysicalAddress, a->PhysicalAddress + macLen);
    // An address of zeros counts as having none, which keeps mac empty for such links. An already
    // empty mac passes the test too, and clearing it changes nothing.
    if (std::all_of(f.mac.begin(), f.mac.end(), [](std::uint8_t b) { return b == 0; })) f.mac.clear();
    f.up = a->OperStatus == IfOperStatusUp;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa->sa_family == AF_INET) {
        f.ipv4.push_back(Ipv4Prefix{bytesOf(sa), static_cast<int>(u->OnLinkPrefixLength)});
      } else if (sa->sa_family == AF_INET6) {
        const auto& a6 = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
        if (!IN6_IS_ADDR_LINKLOCAL(&a6) && !IN6_IS_ADDR_LOOPBACK(&a6)) ++f.ipv6;
      }
    }
    for (auto* g = a->FirstGatewayAddress; g; g = g->Next) {
      const sockaddr* sa = g->Address.lpSockaddr;
      if (sa && sa->sa_family == AF_INET) {
        // The first IPv4 gateway in the list is taken; IPv6 gateways before it are passed over.
        f.gateway = bytesOf(sa);
        break;
      }
    }
    out.push_back(std::move(f));
  }
  return out;
}

// The two answers are found separately, so the multicast one stands even when the forwarding table
// cannot be read.
RouteFacts Routes() {
  RouteFacts out;
  sockaddr_in group{};
  group.sin_family = AF_INET;
  inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
  DWORD index = 0;
  if (GetBestInterfaceEx(reinterpret_cast<sockaddr*>(&group), &index) == NO_ERROR) out.multicast = index;

  MIB_IPFORWARD_TABLE2* raw = nullptr;
  if (GetIpForwardTable2(AF_INET, &raw) != NO_ERROR || !raw) return out;
  std::unique_ptr<MIB_IPFORWARD_TABLE2, mibTableFree<MIB_IPFORWARD_TABLE2>> table(raw);
  // What Windows compares: the route's metric plus its interface's. The
  // interfaces' come from their table (GetIpInterfaceEntry would do for
  // one, but Wine 8 lacks it and aborts the program).
  MIB_IPINTERFACE_TABLE* rawIfaces = nullptr;
  // rawIfaces is read only after the call has filled it. If the call fails, ifaces is null,
  // interfaceMetric gives 0 for every interface and the routes are compared by their own metrics
  // alone.
  std::unique_ptr<MIB_IPINTERFACE_TABLE, mibTableFree<MIB_IPINTERFACE_TABLE>> ifaces(
      GetIpInterfaceTable(AF_INET, &rawIfaces) == NO_ERROR ? rawIfaces : nullptr);
  const auto interfaceMetric = [&](const NET_LUID& luid) -> unsigned long {
    for (ULONG i = 0; ifaces && i < ifaces->NumEntries; ++i) {
      if (ifaces->Table[i].InterfaceLuid.Value == luid.Value) return ifaces->Table[i].Metric;
    }
    return 0;
  };
  unsigned long best = 0;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& r = table->Table[i];
    // Only a default route has a prefix length of 0.
    if (r.DestinationPrefix.PrefixLength != 0) continue;
    const unsigned long metric = r.Metric + interfaceMetric(r.InterfaceLuid);
    // byDefault itself marks whether a route was found, since 0 is a possible metric. A route of
    // metric 0 on an interface of metric 25 totals 25 and beats 10 plus 35, which is 45. On a tie
    // the earlier row stays.
    if (!out.byDefault || metric < best) {
      out.byDefault = r.InterfaceIndex;
      best = metric;
    }
  }
  return out;
}

std::optional<std::vector<NeighbourFacts>> Neighbours() {
  MIB_IPNET_TABLE2* raw = nullptr;
  if (GetIpNetTable2(AF_INET, &raw) != NO_ERROR || !raw) return std::nullopt;
  std::unique_ptr<MIB_IPNET_TABLE2, mibTableFree<MIB_IPNET_TABLE2>> table(raw);
  std::vector<NeighbourFacts> out;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPNET_ROW2& r = table->Table[i];
    NeighbourFacts n;
    n.index = r.InterfaceIndex;
    // The address is a union of the IPv4 and IPv6 forms. Reading the IPv4 one is valid because the
    // table was requested for AF_INET.
    n.addr = bytesOf(reinterpret_cast<const sockaddr*>(&r.Address.Ipv4));
    // Incomplete and unreachable entries have no link address yet.
    n.resolved = r.State >= NlnsProbe && r.PhysicalAddressLength > 0;
    out.push_back(n);
  }
  return out;
}

SecurityFacts ReadSecurityFacts() {
  SecurityFacts f;
  f.windows = true;
  // A thread of its own, made for this: the multithreaded apartment.
  const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // RPC_E_CHANGED_MODE means that the thread already belongs to another kind of apartment. COM is
  // usable there, so reading goes on.
  if (FAILED(init) && init != RPC_E_CHANGED_MODE) {
    // Neither source could be asked, so both carry the reason and the remaining fields keep their
    // defaults.
    f.hrNetworkList = f.hrFirewall = static_cast<std::int32_t>(init);
    return f;
  }
  readCategories(f);
  readFirewall(f);
  // Balances only a successful CoInitializeEx, including S_FALSE for a thread that was already
  // initialized. It must come after both readers have returned, because their interface pointers
  // are released as they leave and need COM still running.
  if (SUCCEEDED(init)) CoUninitialize();
  return f;
}

}  // namespace platform
