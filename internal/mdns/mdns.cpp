/*
 * Turns a callback-free browse into lists of usable endpoints. QueryWith runs the browse and a
 * collector side by side, joined by a bounded queue that the browse fills and closes. Discover
 * runs a given browser for two services at once and passes their entries through FromEntries,
 * which filters, names and deduplicates them; ToJSON then shapes the result.
 */
#include "mdns/mdns.hpp"

#include "mdns/browser.hpp"
#include "scan/scan.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <set>

namespace mdns {
namespace {

namespace asio = boost::asio;

// Runs the browse and closes the queue however it ends, so the collector
// always finishes.
asio::awaitable<common::Error> browseThenClose(BrowseSettings s, std::shared_ptr<EntryQueue> q) {
  // Declared outside the try block so that a thrown exception and a returned error both leave
  // through the same co_return, after the queue is closed.
  common::Error err;
  try {
    err = co_await Browse(std::move(s), q);
  } catch (const std::exception& e) {
    err = common::Failure(std::string("mdns: ") + e.what());
  }
  // Must run on success and failure alike: collect waits in Pop until the queue is closed, and
  // QueryWith waits for collect.
  q->Close();
  co_return err;
}

// Takes entries off the queue in arrival order until it is closed and empty.
asio::awaitable<void> collect(std::shared_ptr<EntryQueue> q,
                              std::shared_ptr<std::vector<BrowseEntry>> into) {
  // A cancelled browse still closes the queue; keep draining until then.
  co_await asio::this_coro::throw_if_cancelled(false);
  while (auto e = co_await q->Pop()) into->push_back(std::move(*e));
}

asio::awaitable<std::vector<Endpoint>> browseEndpoints(Browser browser, std::string service,
                                                       std::chrono::milliseconds timeout) {
  // An empty browser counts as one that finds nothing; calling an empty std::function would throw.
  if (!browser) co_return std::vector<Endpoint>{};
  try {
    BrowseResult r = co_await browser(service, timeout);
    co_return FromEntries(r.entries, service);  // the error is dropped
  } catch (const std::exception&) {
    // Caught here because an exception from one side of the && in Discover would cancel the other
    // service's browse.
    co_return std::vector<Endpoint>{};
  }
}

boost::json::array endpointsJSON(const std::vector<Endpoint>& list) {
  boost::json::array arr;
  for (const auto& e : list) {
    boost::json::object o;  // keeps insertion order
    o["name"] = e.Name;
    o["host"] = e.Host;
    o["port"] = e.Port;
    arr.push_back(std::move(o));
  }
  return arr;
}

}  // namespace

asio::awaitable<BrowseResult> QueryWith(BrowseSettings s) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto q = std::make_shared<EntryQueue>(ex, kEntryQueueSize);
  auto entries = std::make_shared<std::vector<BrowseEntry>>();
  // The && waits for both sides. Since collect returns nothing, the combined value is just the
  // browse's error, and the entries are complete because the queue has been drained by then.
  common::Error err = co_await (browseThenClose(std::move(s), q) && collect(q, entries));
  co_return BrowseResult{std::move(*entries), std::move(err)};
}

asio::awaitable<BrowseResult> Query(std::string service, std::chrono::milliseconds timeout) {
  BrowseSettings s;
  s.service = std::move(service);
  s.timeout = timeout;
  co_return co_await QueryWith(std::move(s));
}

asio::awaitable<Result> Discover(Browser browser, std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  // Both browses share the same stretch of time, so the wait is about one timeout rather than two.
  auto [connect, pairing] =
      co_await (browseEndpoints(browser, std::string(kConnectService), timeout) &&
                browseEndpoints(browser, std::string(kPairingService), timeout));
  co_return Result{std::move(connect), std::move(pairing)};
}

std::vector<Endpoint> FromEntries(const std::vector<BrowseEntry>& entries, std::string_view service) {
  std::vector<Endpoint> out;
  std::set<std::string> seen;
  // The leading dot makes the match start at a label boundary.
  const std::string typed = "." + std::string(service);
  for (const auto& e : entries) {
    if (!e.IPv4 || e.Port == 0) continue;
    std::string host = e.IPv4->to_string();
    if (!scan::IsPrivateHost(host)) continue;
    std::string name = e.Name;
    // Cuts at the first match: "phone._adb-tls-connect._tcp.local." becomes "phone".
    if (auto at = name.find(typed); at != std::string::npos) {
      name.resize(at);
    } else if (auto under = name.find("._"); under != std::string::npos) {
      name.resize(under);
    }
    if (!seen.insert(host + ":" + std::to_string(e.Port)).second) continue;
    out.push_back(Endpoint{std::move(name), std::move(host), e.Port});
  }
  return out;
}

std::chrono::milliseconds ClampTimeout(long long ms) {
  // Both ends are included: 499 becomes 500, and 8001 becomes 8000.
  return std::chrono::milliseconds(std::clamp<long long>(ms, 500, 8000));
}

boost::json::value ToJSON(const Result& r) {
  boost::json::object o;
  o["connect"] = endpointsJSON(r.Connect);
  o["pairing"] = endpointsJSON(r.Pairing);
  return o;
}

}  // namespace mdns
