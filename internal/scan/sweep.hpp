// The LAN port sweep: try a TCP connection to every host of a list, at most
// 128 at a time, and report the hosts that accepted.
#pragma once

#include "scan/device.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace scan {

// Hosts being dialled at most, per sweep (each with up to two connection
// attempts in flight).
inline constexpr std::size_t kMaxProbes = 128;
// The connect limit per host of the default scan function.
inline constexpr std::chrono::milliseconds kProbeTimeout{500};

// What a sweep did, for tests and benchmarks.
struct SweepStats {
  std::size_t workers = 0;      // probing coroutines started
  std::size_t probes = 0;       // hosts dialled
  std::size_t peakInFlight = 0; // most hosts being dialled at one moment
};

// Tries a TCP connection to `port` of every host in `hosts` (dotted IPv4, or
// an IPv6 literal), giving up on a host after `dialTimeout`; a host that has
// not answered by half that time gets a second attempt beside the first, so
// that one lost packet does not hide it. A connection that succeeds is
// closed at once without sending anything. Hosts are handed
// to at most kMaxProbes probing coroutines one at a time, each only when a
// prober is free. Returns the hosts that accepted, ordered by ipLess on Host;
// never fails. Cancelling the awaiting coroutine stops handing out hosts,
// aborts the attempts in flight and still returns, sorted, what was found.
// A host text that is not an IP address is never dialled (no name lookups).
// Run on the executor that runs the caller.
boost::asio::awaitable<std::vector<Device>> Hosts(std::vector<std::string> hosts, int port,
                                                  std::chrono::milliseconds dialTimeout,
                                                  SweepStats* stats = nullptr);

// The order of a sweep's result: numeric by IPv4 address (plain or
// IPv4-mapped); byte-wise text order when either side has no IPv4 form.
bool ipLess(std::string_view a, std::string_view b);

}  // namespace scan
