// Discovery: finding Android devices that announce wireless debugging over
// multicast DNS. Discover browses both services; FromEntries turns what a
// browse saw into the endpoint lists the page gets.
#pragma once

#include "mdns/browser.hpp"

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
struct Discovered {
  std::vector<Endpoint> Connect;
  std::vector<Endpoint> Pairing;
};

// {"connect":[...],"pairing":[...]} with each endpoint as
// {"name":..,"host":..,"port":..}; write it with common::Members::kDeclared.
boost::json::value ToJSON(const Discovered& d);

// Browses the connect and the pairing service at the same time with
// `browse`, each for `timeout`, and keeps FromEntries of each. Browse errors
// are dropped; never fails.
boost::asio::awaitable<Discovered> Discover(BrowseFunc browse, std::chrono::milliseconds timeout);

// The usable entries as endpoints: an IPv4 address that IsPrivateHost
// accepts and a non-zero port, the first entry per address and port, named
// by the part of the entry name before "." + service (or else before the
// first "._", or else the whole name). Pure.
std::vector<Endpoint> FromEntries(const std::vector<BrowseEntry>& entries, std::string_view service);

// A requested browse time held within 500 to 8000 ms.
std::chrono::milliseconds ClampTimeout(long long ms);

}  // namespace mdns
