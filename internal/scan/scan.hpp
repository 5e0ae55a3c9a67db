// Which hosts the agent may dial, and the hosts of the machine's private
// /24 networks.
#pragma once

#include "platform/interfaces.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scan {

// The address of `host` when it is a dotted-decimal IPv4 address
// (common::ParseIPv4) in 10/8, 127/8, 172.16/12, 192.168/16 or 169.254/16;
// nullopt for any other text. The address returned is the one to dial: a
// host text taken from outside is never parsed a second time. Pure.
std::optional<boost::asio::ip::address_v4> PrivateHost(std::string_view host);
bool IsPrivateHost(std::string_view host);  // PrivateHost(host) has a value

// Every host .1 to .254 of each private IPv4 /24 network in which the machine
// has an address, read afresh from the interfaces at each call. Never fails:
// enumeration problems yield fewer hosts or none.
std::vector<std::string> LocalHosts();

// The core of LocalHosts over a given address list: one block of 254 hosts
// per distinct /24 prefix of a private, non-loopback IPv4 (or IPv4-mapped)
// address, in the order the prefixes are first met.
std::vector<std::string> hostsFromAddrs(const std::vector<platform::InterfaceAddr>& addrs);

}  // namespace scan
