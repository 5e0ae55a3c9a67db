// Finding Android devices that announce wireless debugging over multicast
// DNS: the default browser Query, the two-service Discover, and the filter
// that turns what a browse saw into the endpoint lists the page gets.
#pragma once

#include "mdns/browse.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace mdns {

inline constexpr std::string_view kConnectService = "_adb-tls-connect._tcp";
inline constexpr std::string_view kPairingService = "_adb-tls-pairing._tcp";

// One device service on the local network.
struct Endpoint {
  std::string Name;  // the instance label
  std::string Host;  // dotted-decimal private IPv4 address
  int Port = 0;
};

// What /discover answers: both lists always present, "connect" first.
struct Result {
  std::vector<Endpoint> Connect;
  std::vector<Endpoint> Pairing;
};

// {"connect":[...],"pairing":[...]} with each endpoint as
// {"name":..,"host":..,"port":..}; write it with common::Members::kDeclared.
boost::json::value ToJSON(const Result& r);

// The default Browser: browses `service` in the domain "local" over IPv4 for
// the whole `timeout`, asking for unicast replies and listening on the mDNS
// group too, and returns each instance seen once, in the order seen. The
// error reports a browse that could not open its sockets or send its
// question; the entries gathered until then come with it. Cancelling the
// awaiting coroutine ends the browse early with what it has. Writes its
// diagnostic lines ("[INFO] mdns: ...", "[ERR] mdns: ...") to standard error.
boost::asio::awaitable<BrowseResult> Query(std::string service, std::chrono::milliseconds timeout);

// Browses the connect and the pairing service at the same time with
// `browser`, each for `timeout`, and keeps FromEntries of each. Browse errors
// are dropped; never fails.
boost::asio::awaitable<Result> Discover(Browser browser, std::chrono::milliseconds timeout);

// The usable entries as endpoints: an IPv4 address that IsPrivateHost
// accepts and a non-zero port, the first entry per address and port, named
// by the part of the entry name before "." + service (or else before the
// first "._", or else the whole name). Pure.
std::vector<Endpoint> FromEntries(const std::vector<BrowseEntry>& entries, std::string_view service);

// A requested browse time held within 500 to 8000 ms.
std::chrono::milliseconds ClampTimeout(long long ms);

}  // namespace mdns
