#include "scan/sweep.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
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

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

asio::awaitable<boost::system::error_code> connectAfter(tcp::socket& sock, tcp::endpoint to,
                                                        std::chrono::milliseconds delay) {
  if (delay.count() > 0) {
    asio::steady_timer wait(sock.get_executor(), delay);
    if (auto [ec] = co_await wait.async_wait(kUse); ec) co_return ec;
  }
  auto [ec] = co_await sock.async_connect(to, kUse);
  co_return ec;
}

// Whether `to` accepts a TCP connection within `limit`. When the first
// attempt has no answer by half the limit, a second one starts on a socket
// of its own: the system resends a lost SYN only after a second or more (1 s
// on Linux, 3 s on Windows), which a short limit never sees, so on a lossy
// link one lost packet would hide the device. The first attempt stays: a
// slow device's late answer still counts. The first answer decides (a
// refusal too); both sockets close on the way out.
asio::awaitable<bool> accepts(tcp::endpoint to, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  tcp::socket first(ex), second(ex);
  asio::steady_timer timer(ex, limit);
  auto done = co_await (connectAfter(first, to, {}) || connectAfter(second, to, limit / 2) ||
                        timer.async_wait(kUse));
  switch (done.index()) {
    case 0: co_return !std::get<0>(done);
    case 1: co_return !std::get<1>(done);
  }
  co_return false;  // the limit passed
}

// One prober: takes hosts until the queue is closed or the sweep cancelled.
asio::awaitable<void> probe(std::shared_ptr<sweepState> s, int port,
                            std::chrono::milliseconds dialTimeout) {
  for (;;) {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    auto [ec, host] = co_await s->queue.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    boost::system::error_code parseErr;
    // An IPv6 literal is dialled as [host]:port; the address type does that.
    const auto addr = asio::ip::make_address(host, parseErr);
    if (parseErr) continue;
    ++s->stats.probes;
    s->stats.peakInFlight = std::max(s->stats.peakInFlight, ++s->inFlight);
    const bool up =
        co_await accepts(tcp::endpoint(addr, static_cast<unsigned short>(port)), dialTimeout);
    --s->inFlight;
    if (!up) continue;  // timed out, cancelled, refused, ...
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
