#include "mdns/browser.hpp"

#include "console/console.hpp"
#include "mdns/querier.hpp"
#include "platform/interfaces.hpp"
#include "scan/scan.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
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

// A browse's packets: merged into service instances, each complete one
// handed to the queue once, an incomplete one asked about again.
// What a packet makes go wrong is counted and said once, when the browse
// ends (querier::tally).
void mergePacket(querier& q, instanceTable& table, EntryQueue& out, const udp::endpoint& from,
                 std::span<const std::uint8_t> packet) {
  auto msg = dns::Parse(packet);
  if (!msg) {
    q.tally("Failed to unpack packet", &from, msg.error().Text());
    return;
  }
  auto outcome = table.Add(*msg);
  for (auto& e : outcome.ready) out.TryPush(std::move(e));  // a full queue loses it
  if (outcome.followUp.empty()) return;
  if (auto err = sendQuestion(q, outcome.followUp)) {
    q.tally("Failed to query instance", &from, outcome.followUp + ": " + err.Text());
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
  auto ex = co_await asio::this_coro::executor;
  const std::string question = trimDots(s.service) + "." + trimDots(s.domain) + ".";
  auto q = std::make_shared<querier>(ex, std::move(s));
  q->questions = {question};
  auto table = std::make_shared<instanceTable>(question);
  q->onPacket = [table, out](querier& self, bool, const udp::endpoint& from,
                             std::span<const std::uint8_t> packet) {
    mergePacket(self, *table, *out, from, packet);
  };
  co_return co_await runQuerier(std::move(q));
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
