#include "scan/sweep.hpp"

#include "common/deadline.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

namespace scan {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// What the feeder and the probers share. The queue has no buffer: a send
// completes only when a prober takes the host.
struct sweepState {
  explicit sweepState(asio::any_io_executor ex) : queue(ex, 0) {}
  asio::experimental::channel<void(boost::system::error_code, std::string)> queue;
  std::vector<Device> found;  // one executor: appended without a lock
  std::size_t inFlight = 0;
  SweepStats stats;
};

std::optional<std::array<unsigned char, 4>> ipv4Form(std::string_view text) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (addr.is_v4()) return addr.to_v4().to_bytes();
  const auto v6 = addr.to_v6();
  if (!v6.is_v4_mapped()) return std::nullopt;
  return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes();
}

// Hands the hosts over one by one; stops at once when the sweep is
// cancelled, so the hosts not yet taken are never probed.
asio::awaitable<void> feed(std::shared_ptr<sweepState> s, std::vector<std::string> hosts) {
  for (auto& host : hosts) {
    auto [ec] = co_await s->queue.async_send(boost::system::error_code{}, std::move(host),
                                             asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  s->queue.close();
}

// One prober: takes hosts until the queue is closed or the sweep cancelled.
asio::awaitable<void> probe(std::shared_ptr<sweepState> s, int port,
                            std::chrono::milliseconds dialTimeout) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    auto [ec, host] = co_await s->queue.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    boost::system::error_code parseErr;
    // An IPv6 literal is dialled as [host]:port; the address type does that.
    const auto addr = asio::ip::make_address(host, parseErr);
    if (parseErr) continue;
    tcp::socket sock(ex);
    ++s->stats.probes;
    s->stats.peakInFlight = std::max(s->stats.peakInFlight, ++s->inFlight);
    auto done = co_await common::WithDeadline(
        sock.async_connect(tcp::endpoint(addr, static_cast<unsigned short>(port)),
                           asio::as_tuple(asio::use_awaitable)),
        dialTimeout);
    --s->inFlight;
    if (!done || std::get<0>(*done)) continue;  // timed out, cancelled, refused, ...
    boost::system::error_code ignored;
    sock.close(ignored);
    s->found.push_back(Device{std::move(host), port});
  }
}

// Orders by ipLess. ipLess is not a strict weak order when IPv4 and other
// texts are mixed (text and numeric order disagree), which std::sort does
// not survive; this insertion sort stays in bounds whatever the comparator
// says, and the lists it gets are short.
void sortDevices(std::vector<Device>& devs) {
  for (std::size_t i = 1; i < devs.size(); ++i) {
    for (std::size_t j = i; j > 0 && ipLess(devs[j].Host, devs[j - 1].Host); --j) {
      std::swap(devs[j], devs[j - 1]);
    }
  }
}

}  // namespace

bool ipLess(std::string_view a, std::string_view b) {
  const auto a4 = ipv4Form(a);
  const auto b4 = ipv4Form(b);
  if (!a4 || !b4) return a < b;
  return *a4 < *b4;  // array compares byte by byte, first to last
}

asio::awaitable<std::vector<Device>> Hosts(std::vector<std::string> hosts, int port,
                                           std::chrono::milliseconds dialTimeout,
                                           SweepStats* stats) {
  const std::size_t workers = std::min(hosts.size(), kMaxProbes);
  if (stats) *stats = SweepStats{};
  if (workers == 0) co_return std::vector<Device>{};

  auto ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<sweepState>(ex);
  s->stats.workers = workers;
  // The feeder and the probers run as one group: cancelling this coroutine
  // cancels each of them, and the group ends when all have ended.
  using task = decltype(asio::co_spawn(ex, feed(s, {}), asio::deferred));
  std::vector<task> tasks;
  tasks.reserve(workers + 1);
  tasks.push_back(asio::co_spawn(ex, feed(s, std::move(hosts)), asio::deferred));
  for (std::size_t i = 0; i < workers; ++i) {
    tasks.push_back(asio::co_spawn(ex, probe(s, port, dialTimeout), asio::deferred));
  }
  co_await asio::experimental::make_parallel_group(std::move(tasks))
      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);

  if (stats) *stats = s->stats;
  std::vector<Device> found = std::move(s->found);
  sortDevices(found);
  co_return found;
}

}  // namespace scan
