#include "mdns/browser.hpp"

#include "console/console.hpp"
#include "platform/platform.hpp"
#include "scan/scan.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>

namespace mdns {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

std::string trimDots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return std::string(s);
}

// True for read errors after which the socket still works: a stray ICMP
// report on Windows, an oversized datagram.
bool transientReadError(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::message_size || ec == asio::error::interrupted;
}

struct browseState {
  browseState(asio::any_io_executor ex, BrowseSettings s, std::shared_ptr<EntryQueue> q)
      : settings(std::move(s)),
        out(std::move(q)),
        question(trimDots(settings.service) + "." + trimDots(settings.domain) + "."),
        table(question),
        ask(ex),
        group(ex) {}

  BrowseSettings settings;
  std::shared_ptr<EntryQueue> out;
  std::string question;
  instanceTable table;
  udp::socket ask;    // ephemeral port: sends, takes unicast replies
  udp::socket group;  // the group's port: takes multicast replies
  std::vector<asio::ip::address_v4> ifaces;
};

common::Error openSockets(browseState& b) {
  boost::system::error_code ec;
  b.ask.open(udp::v4(), ec);
  if (!ec) b.ask.bind(b.settings.unicastBind, ec);
  if (!ec) b.ask.non_blocking(true, ec);
  if (ec) {
    logLine("[ERR] mdns: Failed to bind to udp4 port: " + ec.message());
    return common::Error{ec, "mdns: bind udp4: " + ec.message()};
  }
  b.ask.set_option(asio::ip::multicast::hops(255), ec);  // RFC 6762 section 11
  b.ifaces = b.settings.interfaces ? *b.settings.interfaces : privateInterfaces();
  if (!b.settings.listenGroup) return {};

  const auto failGroup = [&](const std::string& what, const boost::system::error_code& e) {
    logLine("[ERR] mdns: " + what + ": " + e.message());
    boost::system::error_code ignored;
    b.group.close(ignored);
  };
  // Address reuse lets the group socket share the port with the system's
  // own responder and with other browses.
  b.group.open(udp::v4(), ec);
  if (!ec) b.group.set_option(udp::socket::reuse_address(true), ec);
  if (!ec) b.group.bind(udp::endpoint(asio::ip::address_v4::any(), b.settings.group.port()), ec);
  if (ec) {
    failGroup("Failed to bind to udp4 port " + std::to_string(b.settings.group.port()), ec);
    return {};
  }
  const auto groupAddr = b.settings.group.address().to_v4();
  bool joined = false;
  if (b.ifaces.empty()) {
    b.group.set_option(asio::ip::multicast::join_group(groupAddr), ec);
    joined = !ec;
  }
  // An interface that cannot join (down, or without multicast) is passed
  // over quietly: machines often carry such adapters, and a line per browse
  // would bury the ones that matter. Only a group socket that joined nowhere
  // is reported.
  boost::system::error_code lastJoinErr = ec;
  for (const auto& iface : b.ifaces) {
    b.group.set_option(asio::ip::multicast::join_group(groupAddr, iface), ec);
    if (ec) lastJoinErr = ec;
    joined = joined || !ec;
  }
  if (!joined) failGroup("Failed to join the group " + groupAddr.to_string(), lastJoinErr);
  return {};
}

// Sends one question on every interface; the error of the last failure, or
// none when at least one send went out.
common::Error sendQuestion(browseState& b, std::string_view name) {
  auto packet = dns::BuildQuestion(name, dns::kTypePTR, true);
  if (!packet) return packet.error();
  boost::system::error_code ec, last;
  bool sent = false;
  const auto sendOnce = [&]() {
    b.ask.send_to(asio::buffer(*packet), b.settings.group, 0, ec);
    if (ec) last = ec;
    sent = sent || !ec;
  };
  if (b.ifaces.empty()) sendOnce();
  for (const auto& iface : b.ifaces) {
    b.ask.set_option(asio::ip::multicast::outbound_interface(iface), ec);
    if (ec) {
      last = ec;
      continue;
    }
    sendOnce();
  }
  if (sent) return {};
  return common::Error{last, "mdns: send: " + last.message()};
}

void handlePacket(browseState& b, std::span<const std::uint8_t> packet) {
  auto msg = dns::Parse(packet);
  if (!msg) {
    logLine("[ERR] mdns: Failed to unpack packet: " + msg.error().Text());
    return;
  }
  auto outcome = b.table.Add(*msg);
  for (auto& e : outcome.ready) b.out->TryPush(std::move(e));  // a full queue loses it
  if (outcome.followUp.empty()) return;
  if (auto err = sendQuestion(b, outcome.followUp)) {
    logLine("[ERR] mdns: Failed to query instance " + outcome.followUp + ": " + err.Text());
  }
}

// Reads packets until the socket is closed or fails for good. Errors are
// values here: the browse waits on this with `||`.
asio::awaitable<void> readLoop(std::shared_ptr<browseState> b, udp::socket* sock) {
  std::vector<std::uint8_t> buf(65536);
  udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await sock->async_receive_from(asio::buffer(buf), from,
                                                     asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    if (ec) {
      logLine("[ERR] mdns: Failed to read packet: " + ec.message());
      if (transientReadError(ec)) continue;
      co_return;
    }
    handlePacket(*b, std::span<const std::uint8_t>(buf.data(), n));
  }
}

// Asks the question again 1 s after the first time, then at doubling
// intervals (RFC 6762 section 5.2): on a lossy link one lost question, or
// its lost answer, would otherwise leave the whole browse empty. Runs until
// the browse cancels it; a failed send is logged and the next one tried.
asio::awaitable<void> askAgain(std::shared_ptr<browseState> b) {
  asio::steady_timer wait(co_await asio::this_coro::executor);
  for (auto gap = kFirstRepeat;; gap *= 2) {
    wait.expires_after(gap);
    auto [ec] = co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // the browse is over
    if (auto err = sendQuestion(*b, b->question)) {
      logLine("[ERR] mdns: Failed to send query: " + err.Text());
    }
  }
}

// Completes when every open socket has stopped reading.
asio::awaitable<void> readAll(std::shared_ptr<browseState> b) {
  using namespace asio::experimental::awaitable_operators;
  if (b->group.is_open()) {
    co_await (readLoop(b, &b->ask) && readLoop(b, &b->group));
  } else {
    co_await readLoop(b, &b->ask);
  }
}

// Runs the browse and closes the queue however it ends, so the collector
// always finishes.
asio::awaitable<common::Error> browseThenClose(BrowseSettings s, std::shared_ptr<EntryQueue> q) {
  common::Error err;
  try {
    err = co_await BrowseInto(std::move(s), q);
  } catch (const std::exception& e) {
    err = common::Failure(std::string("mdns: ") + e.what());
  }
  q->Close();
  co_return err;
}

// Takes entries off the queue in arrival order until it is closed and empty.
asio::awaitable<void> collect(std::shared_ptr<EntryQueue> q,
                              std::shared_ptr<std::vector<BrowseEntry>> into) {
  // A cancelled browse still closes the queue; keep draining until then.
  co_await asio::this_coro::throw_if_cancelled(false);
  while (auto e = co_await q->Pop()) into->push_back(std::move(*e));
}

}  // namespace

void logLine(std::string_view text) { console::Log(text); }

EntryQueue::EntryQueue(asio::any_io_executor ex, std::size_t capacity)
    : capacity_(capacity), wake_(ex, asio::steady_timer::time_point::max()) {}

bool EntryQueue::TryPush(BrowseEntry e) {
  if (closed_ || items_.size() >= capacity_) return false;
  items_.push_back(std::move(e));
  wake_.cancel();
  return true;
}

void EntryQueue::Close() {
  closed_ = true;
  wake_.cancel();
}

asio::awaitable<std::optional<BrowseEntry>> EntryQueue::Pop() {
  for (;;) {
    if (!items_.empty()) {
      BrowseEntry e = std::move(items_.front());
      items_.pop_front();
      co_return e;
    }
    if (closed_) co_return std::nullopt;
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

std::vector<asio::ip::address_v4> privateInterfaces() {
  std::vector<asio::ip::address_v4> out;
  std::vector<unsigned> seen;
  for (const auto& a : platform::InterfaceAddrs()) {
    if (!a.isIP || a.ip.size() != 4 || a.ip[0] == 127) continue;
    const asio::ip::address_v4 addr({a.ip[0], a.ip[1], a.ip[2], a.ip[3]});
    if (!scan::IsPrivateHost(addr.to_string())) continue;
    // One address per interface: joining the group twice on one fails.
    if (std::find(seen.begin(), seen.end(), a.ifIndex) != seen.end()) continue;
    seen.push_back(a.ifIndex);
    out.push_back(addr);
  }
  return out;
}

asio::awaitable<common::Error> BrowseInto(BrowseSettings s, std::shared_ptr<EntryQueue> out) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  // The clock starts now: the browse lasts its timeout, set-up included.
  asio::steady_timer timer(ex, s.timeout);
  auto b = std::make_shared<browseState>(ex, std::move(s), std::move(out));
  common::Error err = openSockets(*b);
  if (!err) {
    err = sendQuestion(*b, b->question);
    if (err) logLine("[ERR] mdns: Failed to send query: " + err.Text());
  }
  if (!err) {
    auto first = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || readAll(b) ||
                           askAgain(b));
    if (first.index() != 0) err = common::Failure("mdns: every socket stopped reading");
  }
  boost::system::error_code ignored;
  b->ask.close(ignored);
  b->group.close(ignored);
  logLine("[INFO] mdns: Closing client");
  co_return err;
}

asio::awaitable<BrowseResult> BrowseWith(BrowseSettings s) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto q = std::make_shared<EntryQueue>(ex, kEntryQueueSize);
  auto entries = std::make_shared<std::vector<BrowseEntry>>();
  common::Error err = co_await (browseThenClose(std::move(s), q) && collect(q, entries));
  co_return BrowseResult{std::move(*entries), std::move(err)};
}

asio::awaitable<BrowseResult> Browse(std::string service, std::chrono::milliseconds timeout) {
  BrowseSettings s;
  s.service = std::move(service);
  s.timeout = timeout;
  co_return co_await BrowseWith(std::move(s));
}

}  // namespace mdns
