// What a browse and a listen share: the asking socket (an ephemeral port,
// unicast replies) and the group socket (the mDNS port, joined on every
// interface), the questions asked at the start and again, and the reading
// of both sockets until the time is up. Used inside this module only.
#pragma once

#include "common/error.hpp"
#include "mdns/browser.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mdns {

struct querier {
  querier(boost::asio::any_io_executor ex, BrowseSettings s);

  BrowseSettings settings;
  // Asked at the start and again after 1 s, 3 s, 7 s.
  std::vector<std::string> questions;
  // Also ask from the group socket, without the unicast-response bit, so
  // that answers come back by multicast to the group.
  bool askFromGroup = false;
  boost::asio::ip::udp::socket ask;    // ephemeral port: sends, takes unicast replies
  boost::asio::ip::udp::socket group;  // the group's port: takes multicast replies
  std::vector<boost::asio::ip::address_v4> ifaces;
  // What opening the group socket met: its bind (with address reuse) or
  // open, and the join on each interface.
  boost::system::error_code groupBind;
  std::vector<std::pair<boost::asio::ip::address_v4, boost::system::error_code>> joins;
  // What each packet read does; `onGroup`: it reached the group socket.
  std::function<void(querier&, bool onGroup, const boost::asio::ip::udp::endpoint& from,
                     std::span<const std::uint8_t> packet)>
      onPacket;

  // A diagnostic line, unless the settings keep this one quiet.
  void log(std::string_view text) const;

  // A failure that a packet caused (`what`: "Failed to unpack packet"),
  // counted, not written: any host on the link can send any number of
  // packets, and a line each would flood the log. `from` is the sender,
  // when there is one; `detail` the first failure's text.
  void tally(std::string_view what, const boost::asio::ip::udp::endpoint* from,
             std::string_view detail);
  // One line per kind of failure counted, with the count and the senders;
  // written once, at the end of the run.
  void logTallies();

 private:
  struct failures {
    std::string what, firstDetail;
    std::size_t count = 0;
    std::vector<boost::asio::ip::address> senders;  // the first kMaxSenders
    std::size_t moreSenders = 0;  // distinct ones beyond them are not told apart
  };
  std::vector<failures> tallies_;
};

// Sends the question for `name` (PTR, unicast reply wanted) from the asking
// socket on every interface; the error of the last failure, or none when at
// least one send went out.
common::Error sendQuestion(querier& q, std::string_view name);

// Opens the sockets, asks every question, reads both sockets until the
// settings' timeout (counted from the call) and closes them. Returns at once
// with an error when the asking socket cannot be opened or no question
// could be sent; a group socket that cannot be bound or joined is logged and
// done without. Cancelling the awaiting coroutine ends it early without
// error.
boost::asio::awaitable<common::Error> runQuerier(std::shared_ptr<querier> q);

}  // namespace mdns
