// The addresses of this machine's network interfaces, as the sweep and
// discovery use them. interfaces_posix.cpp and interfaces_windows.cpp are its
// two branches.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// One address of a network interface.
struct InterfaceAddr {
  bool isIP = false;              // false: another kind of address (link layer, ...)
  std::vector<std::uint8_t> ip;   // 4 or 16 bytes when isIP
  std::vector<std::uint8_t> mask; // same length as ip when isIP
  std::string ifName;
  unsigned ifIndex = 0;
};

// Every address of every interface, in the order the system reports them.
// Interfaces are not filtered by state or kind. Failures yield fewer entries.
std::vector<InterfaceAddr> InterfaceAddrs();

}  // namespace platform
