// A host that accepted a TCP connection during a sweep.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <vector>

namespace scan {

struct Device {
  std::string Host;  // the host text exactly as given
  int Port = 0;      // the port that was probed
};

// The sweep behind /scan: (port) -> hosts that accepted, ordered by address.
// Cancelling the awaiting coroutine stops the sweep.
using ScanFunc = std::function<boost::asio::awaitable<std::vector<Device>>(int port)>;

}  // namespace scan
