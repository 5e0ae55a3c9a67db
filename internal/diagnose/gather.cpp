// Gathering the facts: system tables on a thread of their own, mDNS and the
// probe on the executor, all within the window.
#include "diagnose/diagnose.hpp"

#include "common/deadline.hpp"
#include "mdns/browser.hpp"
#include "mdns/listen.hpp"
#include "platform/environment.hpp"
#include "platform/interfaces.hpp"
#include "platform/netfacts.hpp"
#include "scan/scan.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace diagnose {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How often a coroutine looks whether its thread has finished.
constexpr auto kPollGap = 10ms;
// What reading the neighbour table may take after the window.
constexpr auto kNeighbourLimit = 300ms;

// Runs `work` on a thread of its own and waits, without holding the
// executor, until it returns or `until` passes (nullopt then). The thread
// touches only the box it shares with this coroutine, which looks into it
// every kPollGap: a system call that never returns keeps its thread, never
// the agent, and cannot reach an executor that is gone by then.
template <class T>
asio::awaitable<std::optional<T>> offThread(std::function<T()> work, Clock::time_point until) {
  struct box {
    std::mutex mu;
    std::optional<T> value;
  };
  auto b = std::make_shared<box>();
  try {
    std::thread([b, work = std::move(work)] {
      try {
        T v = work();
        std::lock_guard lock(b->mu);
        b->value = std::move(v);
      } catch (const std::exception&) {
        // Memory ran out: the coroutine waits until `until` and reports nothing.
      }
    }).detach();
  } catch (const std::system_error&) {
    co_return std::nullopt;  // no thread to be had
  }
  asio::steady_timer wait(co_await asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard lock(b->mu);
      if (b->value) co_return std::move(b->value);
    }
    const auto now = Clock::now();
    if (now >= until) co_return std::nullopt;
    wait.expires_after(std::min<Clock::duration>(kPollGap, until - now));
    auto [ec] = co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;  // cancelled
  }
}

struct systemFacts {
  std::vector<platform::AdapterFacts> adapters;
  platform::RouteFacts routes;
};

std::optional<std::array<std::uint8_t, 4>> parseHost(const std::string& host) {
  const auto a = scan::PrivateHost(host);
  if (!a) return std::nullopt;
  return a->to_bytes();
}

bool inPrefix(const std::array<std::uint8_t, 4>& a, const platform::Ipv4Prefix& p) {
  for (int bit = 0; bit < p.length; ++bit) {
    const std::uint8_t m = static_cast<std::uint8_t>(0x80 >> (bit % 8));
    if ((a[bit / 8] & m) != (p.addr[bit / 8] & m)) return false;
  }
  return true;
}

// One TCP connection to the typed phone within the window, closed at once.
asio::awaitable<Device> probe(Request r, Clock::time_point until) {
  Device d;
  d.host = r.host;
  d.port = r.port;
  // The callers let only a private address through; the address dialled is
  // the one that check read, and the report names it as dialled.
  const auto addr = scan::PrivateHost(r.host);
  if (!addr) {
    d.probe = "unreachable";
    co_return d;
  }
  d.host = addr->to_string();
  const auto started = Clock::now();
  tcp::socket sock(co_await asio::this_coro::executor);
  auto done = co_await common::WithDeadline(
      sock.async_connect(tcp::endpoint(*addr, static_cast<unsigned short>(r.port)),
                         asio::as_tuple(asio::use_awaitable)),
      std::max<Clock::duration>(until - Clock::now(), 1ms));
  d.ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  if (!done) {
    d.probe = "no-answer";
  } else if (auto [ec] = *done; !ec) {
    d.probe = "open";
  } else if (ec == asio::error::connection_refused) {
    d.probe = "refused";
  } else {
    d.probe = "unreachable";  // no route, the host unreachable, the network down
  }
  boost::system::error_code ignored;
  sock.close(ignored);
  co_return d;
}

std::string joinText(const boost::system::error_code& ec) {
  return ec ? "failed: " + ec.message() : "ok";
}

std::string portText(const boost::system::error_code& ec) {
  if (!ec) return "ok";
  if (ec == asio::error::address_in_use) return "in-use";
  if (ec == asio::error::access_denied) return "access-denied";
  return "failed: " + ec.message();
}

// Turns what was read and heard into the report's facts.
Facts assemble(const Request& r, const std::optional<systemFacts>& sys,
               const std::optional<platform::SecurityFacts>& sec, const mdns::ListenReport& heard,
               const std::optional<std::vector<platform::NeighbourFacts>>& neighbours,
               std::optional<Device> device) {
  Facts f;
  f.windows = platform::IsWindows();
  f.timeout = r.timeout;
  f.mdnsPort = portText(heard.groupBind);
  f.listenError = heard.err ? heard.err.Text() : "";
  f.ownPackets = heard.ownPackets;
  const auto browsed = mdns::privateInterfaces();
  f.adaptersKnown = sys.has_value();
  if (sys) {
    for (const auto& a : sys->adapters) {
      Interface i;
      i.name = a.name;
      i.description = a.description;
      i.kind = ClassifyAdapter(a.media, a.name, a.description, a.mac);
      if (a.mac.size() >= 3) {
        char v[16];
        std::snprintf(v, sizeof v, "%02x:%02x:%02x", a.mac[0], a.mac[1], a.mac[2]);
        i.vendor = v;
      }
      i.up = a.up;
      i.ipv4 = a.ipv4;
      i.ipv6 = a.ipv6;
      if (a.gateway) i.gateway = AddrText(*a.gateway);
      std::vector<platform::InterfaceAddr> addrs;
      for (const auto& p : a.ipv4) {
        const std::string text = AddrText(p.addr);
        i.isPrivate = i.isPrivate || (p.addr[0] != 127 && scan::IsPrivateHost(text));
        platform::InterfaceAddr ia;
        ia.isIP = true;
        ia.ip.assign(p.addr.begin(), p.addr.end());
        ia.mask.assign(4, 0xff);
        addrs.push_back(std::move(ia));
        const auto v4 = asio::ip::make_address_v4(p.addr);
        if (std::find(browsed.begin(), browsed.end(), v4) != browsed.end()) i.browse = true;
        for (const auto& [iface, ec] : heard.joins) {
          if (iface == v4) i.join = joinText(ec);
        }
      }
      i.sweep = !scan::hostsFromAddrs(addrs).empty();
      if (i.browse && heard.groupBind) i.join = "not tried";  // no socket on UDP 5353
      if (sec && sec->windows) {
        std::vector<platform::NetworkCategoryRead> reads;
        for (const auto& c : sec->categories) {
          if (c.index == a.index) reads.push_back(c);
        }
        i.category = platform::win::Succeeded(sec->hrNetworkList) ? CategoryOf(reads) : "unknown";
      } else if (f.windows) {
        i.category = "unknown";
      }
      if (neighbours && i.kind != Kind::kLoopback) {
        int n = 0;
        for (const auto& nb : *neighbours) {
          if (nb.index != a.index || !nb.resolved || (a.gateway && nb.addr == *a.gateway)) continue;
          if (nb.addr[0] >= 224) continue;  // multicast and broadcast entries
          n += std::any_of(a.ipv4.begin(), a.ipv4.end(), [&](const platform::Ipv4Prefix& p) {
            return inPrefix(nb.addr, p) && p.length < 32;
          });
        }
        i.neighbours = n;
      }
      f.interfaces.push_back(std::move(i));
    }
    const auto find = [&](const std::optional<unsigned>& index) -> std::optional<std::size_t> {
      if (!index) return std::nullopt;
      for (std::size_t k = 0; k < sys->adapters.size(); ++k) {
        if (sys->adapters[k].index == *index) return k;
      }
      return std::nullopt;
    };
    f.routesKnown = true;
    f.multicastRoute = find(sys->routes.multicast);
    f.defaultRoute = find(sys->routes.byDefault);
  }
  // Each host heard counts on the adapter whose network holds it.
  for (const auto& h : heard.hosts) {
    const auto a = h.address.to_bytes();
    Heard* into = &f.elsewhere;
    for (std::size_t k = 0; sys && k < sys->adapters.size() && into == &f.elsewhere; ++k) {
      for (const auto& p : sys->adapters[k].ipv4) {
        if (inPrefix(a, p)) into = &f.interfaces[k].heard;
      }
    }
    into->groupPackets += h.groupPackets;
    into->queryPackets += h.queryPackets;
    ++into->hosts;
    for (const auto& s : h.services) {
      if (std::find(into->services.begin(), into->services.end(), s) == into->services.end()) {
        into->services.push_back(s);
      }
    }
  }
  if (f.windows) {
    f.firewall = sec ? JudgeFirewall(*sec) : Firewall{};
  }
  if (device) {
    if (const auto a = parseHost(device->host); a && sys) {
      for (std::size_t k = 0; k < sys->adapters.size() && !device->network; ++k) {
        for (const auto& p : sys->adapters[k].ipv4) {
          if (p.addr[0] != 127 && inPrefix(*a, p)) device->network = sys->adapters[k].name;
        }
      }
      device->neighbour = "unknown";
      if (!device->network) {
        device->neighbour = "off-link";
      } else if (neighbours) {
        device->neighbour = "unresolved";
        for (const auto& nb : *neighbours) {
          if (nb.addr == *a && nb.resolved) device->neighbour = "resolved";
        }
      }
    } else {
      device->neighbour = "unknown";
    }
    f.device = std::move(device);
  }
  return f;
}

// The mDNS listen and the probe, side by side for the whole window.
asio::awaitable<std::pair<mdns::ListenReport, std::optional<Device>>> listenAndProbe(
    Request r, Clock::time_point until) {
  using namespace asio::experimental::awaitable_operators;
  if (r.host.empty()) co_return std::make_pair(co_await mdns::Listen(r.timeout), std::nullopt);
  auto [heard, device] = co_await (mdns::Listen(r.timeout) && probe(r, until));
  co_return std::make_pair(std::move(heard), std::optional<Device>(std::move(device)));
}

}  // namespace

asio::awaitable<Report> Run(Request r) {
  const auto started = Clock::now();
  const auto windowEnd = started + r.timeout;
  // The system's tables are read on threads of their own while the
  // window runs.
  using namespace asio::experimental::awaitable_operators;
  auto [sys, sec, heardAndDevice] = co_await (
      offThread<systemFacts>([] { return systemFacts{platform::Adapters(), platform::Routes()}; },
                             windowEnd) &&
      offThread<platform::SecurityFacts>(platform::ReadSecurityFacts, windowEnd) &&
      listenAndProbe(r, windowEnd));
  // After the probe: its address resolution has had its chance.
  auto neighbours = co_await offThread<std::optional<std::vector<platform::NeighbourFacts>>>(
      platform::Neighbours, Clock::now() + kNeighbourLimit);
  Report report;
  report.facts = assemble(r, sys, sec, heardAndDevice.first,
                          neighbours ? *neighbours : std::nullopt, std::move(heardAndDevice.second));
  report.findings = Decide(report.facts);
  report.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  co_return report;
}

}  // namespace diagnose
