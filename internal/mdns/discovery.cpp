#include "mdns/discovery.hpp"

#include "scan/scan.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <set>

namespace mdns {
namespace {

namespace asio = boost::asio;

asio::awaitable<std::vector<Endpoint>> browseEndpoints(BrowseFunc browse, std::string service,
                                                       std::chrono::milliseconds timeout) {
  if (!browse) co_return std::vector<Endpoint>{};
  try {
    BrowseResult r = co_await browse(service, timeout);
    co_return FromEntries(r.entries, service);  // the error is dropped
  } catch (const std::exception&) {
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

asio::awaitable<Discovered> Discover(BrowseFunc browse, std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  auto [connect, pairing] =
      co_await (browseEndpoints(browse, std::string(kConnectService), timeout) &&
                browseEndpoints(browse, std::string(kPairingService), timeout));
  co_return Discovered{std::move(connect), std::move(pairing)};
}

std::vector<Endpoint> FromEntries(const std::vector<BrowseEntry>& entries, std::string_view service) {
  std::vector<Endpoint> out;
  std::set<std::string> seen;
  // Built by appending, not as "." + std::string(service): GCC 12 at -O2
  // warns falsely (-Wrestrict) on that concatenation.
  std::string typed(1, '.');
  typed += service;
  for (const auto& e : entries) {
    if (!e.IPv4 || e.Port == 0) continue;
    std::string host = e.IPv4->to_string();
    if (!scan::IsPrivateHost(host)) continue;
    std::string name = e.Name;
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
  return std::chrono::milliseconds(std::clamp<long long>(ms, 500, 8000));
}

boost::json::value ToJSON(const Discovered& d) {
  boost::json::object o;
  o["connect"] = endpointsJSON(d.Connect);
  o["pairing"] = endpointsJSON(d.Pairing);
  return o;
}

}  // namespace mdns
