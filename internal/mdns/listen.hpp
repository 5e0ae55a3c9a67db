// Listening to the local link for a while to see what mDNS reaches this
// machine, and from whom: the evidence a diagnosis of "my phone is not
// found" rests on. The same sockets and questions as a browse.
#pragma once

#include "common/error.hpp"
#include "mdns/browser.hpp"
#include "mdns/dns.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mdns {

// The name under which responders list every service type they offer.
inline constexpr std::string_view kServicesService = "_services._dns-sd._udp";

// What one other host sent during a listen.
struct HeardHost {
  boost::asio::ip::address_v4 address;
  int groupPackets = 0;  // reaching the group socket (UDP 5353, multicast)
  int queryPackets = 0;  // reaching the asking socket (unicast replies)
  std::vector<std::string> services;  // service types it answered for, "_ipp._tcp"
};

struct ListenReport {
  common::Error err;  // the asking socket could not be opened, or nothing could be sent
  // Binding the group socket to UDP 5353 with address reuse: empty when it
  // was bound; address_in_use or access_denied when another program holds
  // the port for itself.
  boost::system::error_code groupBind;
  // Joining 224.0.0.251 on each interface asked on (by its address).
  std::vector<std::pair<boost::asio::ip::address_v4, boost::system::error_code>> joins;
  std::vector<HeardHost> hosts;  // other hosts, in the order first heard
  int ownPackets = 0;            // this machine's own packets (looped-back questions)
};

// Bounds on what a listen remembers, whatever the link sends.
inline constexpr std::size_t kMaxHeardHosts = 64;
inline constexpr std::size_t kMaxServicesPerHost = 32;

// For `timeout`, asks on every interface with a private IPv4 address for
// the service list and both wireless-debugging services (at the start,
// after 1 s, 3 s, 7 s), from the asking socket with the unicast-reply bit
// and from the group socket without it (answers then come by multicast),
// and counts what every other host sends to each socket. Packets from this
// machine's own addresses are counted apart. Sends only to 224.0.0.251:5353
// and writes no log lines: everything it meets is in the report. Never
// fails; cancelling the awaiting coroutine ends it early with what it has.
boost::asio::awaitable<ListenReport> Listen(std::chrono::milliseconds timeout);

// Listen with explicit settings (where questions go, which interfaces);
// the questions and the quiet log are Listen's own.
boost::asio::awaitable<ListenReport> ListenWith(BrowseSettings s);

// The service types ("_ipp._tcp") that the records of `m` name: the
// targets of the service list, the names browsed for, and the types of
// service instances. The service list's own name is not one. Pure.
std::vector<std::string> ServiceTypesIn(const dns::Message& m);

}  // namespace mdns
