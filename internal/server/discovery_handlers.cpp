// /scan and /discover: the read-only endpoints that find devices.
#include "server/server.hpp"

#include "mdns/discovery.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <charconv>

namespace server {
namespace {

// The timeout parameter: a whole base-10 number with an optional sign.
std::optional<long long> parseMillis(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const std::string_view digits = !text.empty() && text.front() == '-' ? text.substr(1) : text;
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  long long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

// Sweeps the LAN for hosts that accept TCP on `port` (default 5555). Answers
// 400 "bad-port" or 200 {"devices":[{"host":..,"port":..},...]}. When the
// page goes away the sweep is cancelled and nothing is answered.
asio::awaitable<void> Server::handleScan(Exchange& ex) {
  const auto port = parsePort(ex.Query("port"), 5555);
  if (!port) {
    writeError(ex, http::status::bad_request, "bad-port");
    co_return;
  }
  std::vector<scan::Device> devices;
  if (cfg_.Scan) {
    auto found = co_await ex.UntilClientGone(cfg_.Scan(*port));
    if (!found) co_return;
    devices = std::move(*found);
  }
  boost::json::array list;
  for (const auto& d : devices) {
    boost::json::object o;  // "host" then "port"
    o["host"] = d.Host;
    o["port"] = d.Port;
    list.push_back(std::move(o));
  }
  boost::json::object reply;
  reply["devices"] = std::move(list);
  writeJSON(ex, http::status::ok, reply, common::Members::kDeclared);
}

// Browses both wireless-debugging services for `timeout` ms (default 3000,
// held within 500..8000). Answers 400 "bad-timeout" or 200 with
// {"connect":[...],"pairing":[...]}.
asio::awaitable<void> Server::handleDiscover(Exchange& ex) {
  long long ms = 3000;
  if (const std::string text = ex.Query("timeout"); !text.empty()) {
    const auto parsed = parseMillis(text);
    if (!parsed) {
      writeError(ex, http::status::bad_request, "bad-timeout");
      co_return;
    }
    ms = *parsed;
  }
  auto result = co_await ex.UntilClientGone(mdns::Discover(cfg_.Browse, mdns::ClampTimeout(ms)));
  if (!result) co_return;
  writeJSON(ex, http::status::ok, mdns::ToJSON(*result), common::Members::kDeclared);
}

}  // namespace server
