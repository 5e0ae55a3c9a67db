// The mDNS browser: one browse of one service type over IPv4, and what it
// reports. Browse is what other modules call (through a BrowseFunc, which
// tests replace); the rest is its machinery (settings, the queue between a
// browse and its collector, the table that merges records into service
// instances), used by this module and its tests.
#pragma once

#include "common/error.hpp"
#include "mdns/dns.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// A browse as its callers see it: (service type such as
// "_adb-tls-pairing._tcp", timeout) -> entries. Callers ignore `err` and use
// the entries. Browse is the real one.
using BrowseFunc = std::function<boost::asio::awaitable<BrowseResult>(
    std::string service, std::chrono::milliseconds timeout)>;

// Browses `service` in the domain "local" over IPv4 for the whole `timeout`,
// asking for unicast replies (at the start, after 1 s, 3 s, 7 s) and
// listening on the mDNS group too, and
// returns each instance seen once, in the order seen. The error reports a
// browse that could not open its sockets or send its question; the entries
// gathered until then come with it. Cancelling the awaiting coroutine ends
// the browse early with what it has. Writes its diagnostic lines
// ("[INFO] mdns: ...", "[ERR] mdns: ...") to standard error.
boost::asio::awaitable<BrowseResult> Browse(std::string service, std::chrono::milliseconds timeout);

// Queues one diagnostic line for standard error, stamped
// "YYYY/MM/DD HH:MM:SS " in local time (console::Log: it never waits).
void logLine(std::string_view text);

// A bounded queue between a browse and its collector. Pushing never waits:
// an entry that finds the queue full is lost.
class EntryQueue {
 public:
  EntryQueue(boost::asio::any_io_executor ex, std::size_t capacity);
  // False when the entry was dropped (queue full or closed).
  bool TryPush(BrowseEntry e);
  // No more entries; Pop still hands out those queued.
  void Close();
  // The next entry, waiting for one; nullopt once closed and empty.
  boost::asio::awaitable<std::optional<BrowseEntry>> Pop();

 private:
  std::deque<BrowseEntry> items_;
  std::size_t capacity_;
  bool closed_ = false;
  boost::asio::steady_timer wake_;
};

inline constexpr std::size_t kEntryQueueSize = 32;

// A browse asks again this long after its first question, then after
// doubling intervals.
inline constexpr std::chrono::milliseconds kFirstRepeat{1000};

struct BrowseSettings {
  std::string service;          // "_adb-tls-pairing._tcp"
  std::string domain = "local";
  std::chrono::milliseconds timeout{1000};
  // Where the question goes; the group's port is also where the group
  // socket listens.
  boost::asio::ip::udp::endpoint group{boost::asio::ip::make_address_v4("224.0.0.251"), 5353};
  // The socket that asks and takes unicast replies.
  boost::asio::ip::udp::endpoint unicastBind{boost::asio::ip::address_v4::any(), 0};
  bool listenGroup = true;  // also listen on the group's port
  // Interfaces (by IPv4 address) to ask on and to join the group on;
  // nullopt: every interface with a private IPv4 address; empty: the
  // system's default multicast interface.
  std::optional<std::vector<boost::asio::ip::address_v4>> interfaces;
  // Write the diagnostic lines ("[INFO] mdns: ...", "[ERR] mdns: ...").
  bool log = true;
};

// One browse into a queue: asks on every interface (again after 1 s, 3 s,
// 7 s), listens until the timeout and pushes each complete instance to
// `out` once. Returns at once with an error when
// the asking socket cannot be opened or the question sent on no interface;
// a group socket that cannot be bound or joined is logged and done without.
// Cancelling the awaiting coroutine ends it early without error.
boost::asio::awaitable<common::Error> BrowseInto(BrowseSettings s, std::shared_ptr<EntryQueue> out);

// Browse with explicit settings: BrowseInto with a collector.
boost::asio::awaitable<BrowseResult> BrowseWith(BrowseSettings s);

// One IPv4 address per interface that has a private, non-loopback one, in
// the order the system lists them.
std::vector<boost::asio::ip::address_v4> privateInterfaces();

// Merges the records of one browse into service instances of one service.
class instanceTable {
 public:
  // `question`: the browsed name, e.g. "_adb-tls-connect._tcp.local.".
  explicit instanceTable(std::string question);

  struct Outcome {
    std::vector<BrowseEntry> ready;  // instances complete for the first time
    std::string followUp;            // an instance name to ask about, or empty
  };
  // Takes the records of one response; queries are ignored.
  Outcome Add(const dns::Message& m);

  // Bounds on what a browse remembers, whatever the link sends.
  static constexpr std::size_t kMaxInstances = 256;
  static constexpr std::size_t kMaxHosts = 256;

 private:
  struct instance {
    std::string name;
    std::string host;  // SRV target
    int port = 0;
    std::optional<boost::asio::ip::address_v4> v4;
    bool v6 = false;
    bool txt = false;
    bool sent = false;
    bool complete() const { return (v4 || v6) && port != 0 && txt; }
  };
  struct hostAddrs {
    std::string name;
    std::optional<boost::asio::ip::address_v4> v4;
    bool v6 = false;
  };
  bool ofService(std::string_view name) const;
  instance* find(std::string_view name, bool create);
  hostAddrs* findHost(std::string_view name, bool create);

  std::string question_;
  std::vector<instance> instances_;
  std::vector<hostAddrs> hosts_;
};

}  // namespace mdns
