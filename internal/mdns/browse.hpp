// What an mDNS browse reports, and the browser contract its callers use.
#pragma once

#include "common/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mdns {

// One service instance as a browse saw it.
struct BrowseEntry {
  std::string Name;                               // DNS presentation form
  std::optional<boost::asio::ip::address_v4> IPv4;
  int Port = 0;                                   // from SRV; 0 when not learned
};

struct BrowseResult {
  std::vector<BrowseEntry> entries;  // each instance once, in the order seen
  common::Error err;                 // a browse that failed to start or broke off
};

// (service type such as "_adb-tls-pairing._tcp", timeout) -> entries.
// Callers ignore `err` and use the entries.
using Browser = std::function<boost::asio::awaitable<BrowseResult>(
    std::string service, std::chrono::milliseconds timeout)>;

}  // namespace mdns
