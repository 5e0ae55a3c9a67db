// /scan and /discover: the read-only endpoints that find devices.
#include "server/server.hpp"

#include "mdns/discovery.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace server {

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
  const auto timeout = parseTimeoutMs(ex.Query("timeout"));
  if (!timeout) {
    writeError(ex, http::status::bad_request, "bad-timeout");
    co_return;
  }
  auto result = co_await ex.UntilClientGone(mdns::Discover(cfg_.Browse, mdns::ClampTimeout(*timeout)));
  if (!result) co_return;
  writeJSON(ex, http::status::ok, mdns::ToJSON(*result), common::Members::kDeclared);
}

}  // namespace server
