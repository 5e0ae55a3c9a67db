#include "mdns/querier.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <vector>

namespace mdns {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// True for read errors after which the socket still works: a stray ICMP
// report on Windows, an oversized datagram.
bool transientReadError(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::message_size || ec == asio::error::interrupted;
}

common::Error openSockets(querier& q) {
  boost::system::error_code ec;
  q.ask.open(udp::v4(), ec);
  if (!ec) q.ask.bind(q.settings.unicastBind, ec);
  if (!ec) q.ask.non_blocking(true, ec);
  if (ec) {
    q.log("[ERR] mdns: Failed to bind to udp4 port: " + ec.message());
    return common::Error{ec, "mdns: bind udp4: " + ec.message()};
  }
  q.ask.set_option(asio::ip::multicast::hops(255), ec);  // RFC 6762 section 11
  q.ifaces = q.settings.interfaces ? *q.settings.interfaces : privateInterfaces();
  if (!q.settings.listenGroup) return {};

  const auto failGroup = [&](const std::string& what, const boost::system::error_code& e) {
    q.log("[ERR] mdns: " + what + ": " + e.message());
    boost::system::error_code ignored;
    q.group.close(ignored);
  };
  // Address reuse lets the group socket share the port with the system's
  // own responder and with other browses.
  q.group.open(udp::v4(), ec);
  if (!ec) q.group.set_option(udp::socket::reuse_address(true), ec);
  if (!ec) q.group.bind(udp::endpoint(asio::ip::address_v4::any(), q.settings.group.port()), ec);
  if (ec) {
    q.groupBind = ec;
    failGroup("Failed to bind to udp4 port " + std::to_string(q.settings.group.port()), ec);
    return {};
  }
  q.group.set_option(asio::ip::multicast::hops(255), ec);
  const auto groupAddr = q.settings.group.address().to_v4();
  bool joined = false;
  if (q.ifaces.empty()) {
    q.group.set_option(asio::ip::multicast::join_group(groupAddr), ec);
    joined = !ec;
  }
  // An interface that cannot join (down, or without multicast) is passed
  // over quietly: machines often carry such adapters, and a line per browse
  // would bury the ones that matter. Only a group socket that joined nowhere
  // is reported.
  boost::system::error_code lastJoinErr = ec;
  for (const auto& iface : q.ifaces) {
    q.group.set_option(asio::ip::multicast::join_group(groupAddr, iface), ec);
    q.joins.emplace_back(iface, ec);
    if (ec) lastJoinErr = ec;
    joined = joined || !ec;
  }
  if (!joined) failGroup("Failed to join the group " + groupAddr.to_string(), lastJoinErr);
  return {};
}

// Sends `packet` from `sock` to the group on every interface; the error of
// the last failure, or none when at least one send went out.
common::Error sendOnEvery(querier& q, udp::socket& sock, const std::vector<std::uint8_t>& packet) {
  boost::system::error_code ec, last;
  bool sent = false;
  const auto sendOnce = [&]() {
    sock.send_to(asio::buffer(packet), q.settings.group, 0, ec);
    if (ec) last = ec;
    sent = sent || !ec;
  };
  if (q.ifaces.empty()) sendOnce();
  for (const auto& iface : q.ifaces) {
    sock.set_option(asio::ip::multicast::outbound_interface(iface), ec);
    if (ec) {
      last = ec;
      continue;
    }
    sendOnce();
  }
  if (sent) return {};
  return common::Error{last, "mdns: send: " + last.message()};
}

// Every question from the asking socket, and with askFromGroup from the
// group socket too; an error only when nothing went out.
common::Error askAll(querier& q) {
  common::Error err;
  bool sent = false;
  for (const auto& name : q.questions) {
    common::Error e = sendQuestion(q, name);
    if (!e && q.askFromGroup && q.group.is_open()) {
      auto packet = dns::BuildQuestion(name, dns::kTypePTR, false);
      if (packet) sendOnEvery(q, q.group, *packet);  // the asking socket's send decides
    }
    sent = sent || !e;
    if (e) err = e;
  }
  return sent ? common::Error{} : err;
}

// Reads packets until the socket is closed or fails for good. Errors are
// values here: the run waits on this with `||`.
asio::awaitable<void> readLoop(std::shared_ptr<querier> q, udp::socket* sock) {
  std::vector<std::uint8_t> buf(65536);
  udp::endpoint from;
  const bool onGroup = sock == &q->group;
  for (;;) {
    auto [ec, n] = co_await sock->async_receive_from(asio::buffer(buf), from,
                                                     asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    if (ec) {
      // A transient error (an ICMP error a peer sent back, say) may come
      // again with every packet: counted. Any other ends the reading.
      if (transientReadError(ec)) {
        q->tally("Failed to read packet", nullptr, ec.message());
        continue;
      }
      q->log("[ERR] mdns: Failed to read packet: " + ec.message());
      co_return;
    }
    if (q->onPacket) q->onPacket(*q, onGroup, from, std::span<const std::uint8_t>(buf.data(), n));
  }
}

// Asks again 1 s after the first time, then at doubling intervals (RFC 6762
// section 5.2): on a lossy link one lost question, or its lost answer, would
// otherwise leave the whole browse empty. Runs until the run cancels it; a
// failed send is logged and the next one tried.
asio::awaitable<void> askAgain(std::shared_ptr<querier> q) {
  asio::steady_timer wait(co_await asio::this_coro::executor);
  for (auto gap = kFirstRepeat;; gap *= 2) {
    wait.expires_after(gap);
    auto [ec] = co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // the run is over
    if (auto err = askAll(*q)) q->log("[ERR] mdns: Failed to send query: " + err.Text());
  }
}

// Completes when every open socket has stopped reading.
asio::awaitable<void> readAll(std::shared_ptr<querier> q) {
  using namespace asio::experimental::awaitable_operators;
  if (q->group.is_open()) {
    co_await (readLoop(q, &q->ask) && readLoop(q, &q->group));
  } else {
    co_await readLoop(q, &q->ask);
  }
}

}  // namespace

querier::querier(asio::any_io_executor ex, BrowseSettings s)
    : settings(std::move(s)), ask(ex), group(ex) {}

void querier::log(std::string_view text) const {
  if (settings.log) logLine(text);
}

void querier::tally(std::string_view what, const udp::endpoint* from, std::string_view detail) {
  constexpr std::size_t kMaxSenders = 8;
  auto t = std::find_if(tallies_.begin(), tallies_.end(), [&](const failures& f) { return f.what == what; });
  if (t == tallies_.end()) {
    t = tallies_.insert(tallies_.end(), failures{std::string(what), std::string(detail)});
  }
  ++t->count;
  if (!from) return;
  const auto addr = from->address();
  if (std::find(t->senders.begin(), t->senders.end(), addr) != t->senders.end()) return;
  if (t->senders.size() < kMaxSenders) {
    t->senders.push_back(addr);
  } else {
    t->moreSenders = 1;  // at least one more; not counted further
  }
}

void querier::logTallies() {
  for (const auto& t : tallies_) {
    std::string line = "[ERR] mdns: " + t.what + ": " + t.firstDetail + " (" +
                       std::to_string(t.count) + (t.count == 1 ? " time" : " times") +
                       " in this browse";
    for (std::size_t i = 0; i < t.senders.size(); ++i) {
      line += (i == 0 ? ", from " : ", ") + t.senders[i].to_string();
    }
    if (t.moreSenders) line += " and others";
    log(line + ")");
  }
  tallies_.clear();
}

common::Error sendQuestion(querier& q, std::string_view name) {
  auto packet = dns::BuildQuestion(name, dns::kTypePTR, true);
  if (!packet) return packet.error();
  return sendOnEvery(q, q.ask, *packet);
}

asio::awaitable<common::Error> runQuerier(std::shared_ptr<querier> q) {
  using namespace asio::experimental::awaitable_operators;
  // The clock starts now: the run lasts its timeout, set-up included.
  asio::steady_timer timer(co_await asio::this_coro::executor, q->settings.timeout);
  common::Error err = openSockets(*q);
  if (!err) {
    err = askAll(*q);
    if (err) q->log("[ERR] mdns: Failed to send query: " + err.Text());
  }
  if (!err) {
    auto first = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || readAll(q) ||
                           askAgain(q));
    if (first.index() != 0) err = common::Failure("mdns: every socket stopped reading");
  }
  boost::system::error_code ignored;
  q->ask.close(ignored);
  q->group.close(ignored);
  q->logTallies();
  q->log("[INFO] mdns: Closing client");
  co_return err;
}

}  // namespace mdns
