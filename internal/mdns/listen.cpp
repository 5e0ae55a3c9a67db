#include "mdns/listen.hpp"

#include "mdns/discovery.hpp"
#include "mdns/querier.hpp"
#include "platform/interfaces.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <memory>

namespace mdns {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// The labels of a name in presentation form ("a\.b.c." is "a\.b", "c"),
// escapes left as they are.
std::vector<std::string_view> labels(std::string_view name) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\\') {
      ++i;  // the escaped character, or the first of three digits: never a separator
      continue;
    }
    if (name[i] == '.') {
      if (i > start) out.push_back(name.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < name.size()) out.push_back(name.substr(start));
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The service type a name belongs to: "_ipp._tcp" for "_ipp._tcp.local."
// and for "printer._ipp._tcp.local."; empty for any other name, and for the
// service list's own name.
std::string typeOf(std::string_view name) {
  const auto l = labels(name);
  for (std::size_t i = l.size(); i-- > 1;) {
    const std::string proto = lower(l[i]);
    if (proto != "_tcp" && proto != "_udp") continue;
    if (l[i - 1].empty() || l[i - 1].front() != '_' || lower(l[i - 1]) == "_dns-sd") return {};
    std::string type = lower(l[i - 1]);
    type += '.';
    type += proto;
    return type;
  }
  return {};
}

std::string fullName(std::string_view service) {
  std::string name(service);
  name += ".local.";
  return name;
}

bool isOwn(const std::vector<asio::ip::address_v4>& own, const asio::ip::address_v4& a) {
  return std::find(own.begin(), own.end(), a) != own.end();
}

// Every IPv4 address of this machine, loopback included.
std::vector<asio::ip::address_v4> ownAddresses() {
  std::vector<asio::ip::address_v4> out;
  for (const auto& a : platform::InterfaceAddrs()) {
    if (a.isIP && a.ip.size() == 4) {
      out.emplace_back(asio::ip::address_v4::bytes_type{a.ip[0], a.ip[1], a.ip[2], a.ip[3]});
    }
  }
  return out;
}

// Counts one packet of another host, with the service types it names.
void count(ListenReport& r, const asio::ip::address_v4& from, bool onGroup,
           std::span<const std::uint8_t> packet) {
  auto h = std::find_if(r.hosts.begin(), r.hosts.end(),
                        [&](const HeardHost& x) { return x.address == from; });
  if (h == r.hosts.end()) {
    if (r.hosts.size() >= kMaxHeardHosts) return;
    r.hosts.push_back(HeardHost{from});
    h = r.hosts.end() - 1;
  }
  ++(onGroup ? h->groupPackets : h->queryPackets);
  auto msg = dns::Parse(packet);
  if (!msg) return;
  for (auto& type : ServiceTypesIn(*msg)) {
    if (h->services.size() >= kMaxServicesPerHost) break;
    if (std::find(h->services.begin(), h->services.end(), type) == h->services.end()) {
      h->services.push_back(std::move(type));
    }
  }
}

}  // namespace

std::vector<std::string> ServiceTypesIn(const dns::Message& m) {
  std::vector<std::string> out;
  // A question's known answers name what the asker has heard elsewhere,
  // not what it offers.
  if (!(m.flags & dns::kFlagResponse)) return out;
  const std::string list = fullName(kServicesService);
  const auto add = [&](std::string type) {
    if (!type.empty() && std::find(out.begin(), out.end(), type) == out.end()) {
      out.push_back(std::move(type));
    }
  };
  for (const auto& r : m.records) {
    switch (r.type) {
      case dns::kTypePTR:
        if (!dns::SameName(r.name, list)) add(typeOf(r.name));
        add(typeOf(r.target));
        break;
      case dns::kTypeSRV:
      case dns::kTypeTXT:
        add(typeOf(r.name));
        break;
      default:
        break;
    }
  }
  return out;
}

asio::awaitable<ListenReport> Listen(std::chrono::milliseconds timeout) {
  BrowseSettings s;
  s.timeout = timeout;
  co_return co_await ListenWith(std::move(s));
}

asio::awaitable<ListenReport> ListenWith(BrowseSettings s) {
  s.log = false;
  auto q = std::make_shared<querier>(co_await asio::this_coro::executor, std::move(s));
  q->questions = {fullName(kServicesService), fullName(kConnectService), fullName(kPairingService)};
  q->askFromGroup = true;
  auto report = std::make_shared<ListenReport>();
  q->onPacket = [report, own = ownAddresses()](querier&, bool onGroup, const udp::endpoint& from,
                                               std::span<const std::uint8_t> packet) {
    if (!from.address().is_v4()) return;
    const auto a = from.address().to_v4();
    if (isOwn(own, a)) {
      ++report->ownPackets;
      return;
    }
    count(*report, a, onGroup, packet);
  };
  report->err = co_await runQuerier(q);
  report->groupBind = q->groupBind;
  report->joins = q->joins;
  co_return std::move(*report);
}

}  // namespace mdns
