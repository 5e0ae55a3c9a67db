#include "scan/sweep.hpp"
#include "support/run.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace scan {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

TEST(IpLessTest, Order) {
  const struct {
    const char* a;
    const char* b;
    bool want;
  } kCases[] = {
      {"192.168.1.9", "192.168.1.10", true},  // numeric, not text order
      {"192.168.1.10", "192.168.1.9", false},
      {"10.0.0.5", "192.168.0.1", true},
      {"9.0.0.1", "10.0.0.1", true},
      {"10.0.0.1", "10.0.0.1", false},
      {"::ffff:10.0.0.2", "10.0.0.1", false},  // IPv4-mapped counts as IPv4
      {"::ffff:10.0.0.2", "10.0.0.3", true},
      {"fe80::1", "10.0.0.1", false},  // no IPv4 form: text order
      {"10.0.0.1", "fe80::1", true},
      {"host-b", "host-a", false},
      {"9.0.0.1", "host", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " < " + c.b);
    EXPECT_EQ(ipLess(c.a, c.b), c.want);
  }
}

// Devices are listeners on loopback addresses; each counts what it accepted
// and checks that the sweep sent nothing.
class SweepTest : public ::testing::Test {
 protected:
  struct device {
    tcp::acceptor acceptor;
    int accepted = 0;
    std::size_t bytesReceived = 0;
  };

  // A listener on host:port_ (port_ is taken from the first one).
  device& listen(const char* host, int backlog = asio::socket_base::max_listen_connections) {
    tcp::endpoint ep(asio::ip::make_address(host), static_cast<unsigned short>(port_));
    tcp::acceptor acc(io_);
    acc.open(ep.protocol());
    acc.bind(ep);
    acc.listen(backlog);
    if (port_ == 0) port_ = acc.local_endpoint().port();
    devices_.push_back(std::make_unique<device>(device{std::move(acc)}));
    return *devices_.back();
  }

  void serve(device& d) {
    asio::co_spawn(io_, accept(&d), asio::detached);
  }

  static asio::awaitable<void> accept(device* d) {
    for (;;) {
      auto [ec, sock] = co_await d->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++d->accepted;
      char buf[64];
      // The prober closes without writing: this read ends with EOF.
      auto [rec, n] = co_await asio::async_read(sock, asio::buffer(buf),
                                                asio::as_tuple(asio::use_awaitable));
      d->bytesReceived += n;
    }
  }

  // Runs a sweep to its end (10 s at most); cancels it after `cancelAfter`.
  std::vector<Device> sweep(std::vector<std::string> hosts, std::chrono::milliseconds timeout,
                            std::optional<std::chrono::milliseconds> cancelAfter = {}) {
    asio::cancellation_signal stop;
    asio::steady_timer cancel(io_, cancelAfter.value_or(1h));
    if (cancelAfter) {
      cancel.async_wait([&](boost::system::error_code ec) {
        if (!ec) stop.emit(asio::cancellation_type::terminal);
      });
    }
    auto got = testsupport::RunTask(io_, Hosts(std::move(hosts), port_, timeout, &stats_), 10s, &stop);
    cancel.cancel();
    // Let the devices see the probes' closing.
    for (int i = 0; i < 20; ++i) io_.poll();
    EXPECT_TRUE(got) << "sweep did not end";
    return got.value_or(std::vector<Device>{});
  }

  static std::vector<std::string> hostsOf(const std::vector<Device>& ds) {
    std::vector<std::string> out;
    for (const auto& d : ds) out.push_back(d.Host);
    return out;
  }

  asio::io_context io_;
  int port_ = 0;
  std::vector<std::unique_ptr<device>> devices_;
  SweepStats stats_;
};

TEST_F(SweepTest, EmptyListStartsNoWorker) {
  port_ = 5555;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(sweep({}, 5000ms).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);  // not the timeout
  EXPECT_EQ(stats_.workers, 0u);
}

// Found hosts come back in address order, as given, duplicates twice; the
// rest (refused, not an address) leave no trace; nothing is sent.
TEST_F(SweepTest, FindsListenersInAddressOrder) {
  serve(listen("127.0.0.10"));
  serve(listen("127.0.0.9"));
  const bool v6 = [&] {
    try {
      serve(listen("::1"));
      return true;
    } catch (const std::exception&) {
      return false;  // no IPv6 loopback here
    }
  }();
  std::vector<std::string> hosts = {"127.0.0.10", "127.0.0.5", "127.0.0.9", "not-a-host",
                                    "127.0.0.10"};
  if (v6) hosts.push_back("::1");
  auto found = sweep(hosts, 2000ms);
  std::vector<std::string> want = {"127.0.0.9", "127.0.0.10", "127.0.0.10"};
  if (v6) want.push_back("::1");
  EXPECT_EQ(hostsOf(found), want);
  for (const auto& d : found) EXPECT_EQ(d.Port, port_);
  EXPECT_EQ(stats_.workers, hosts.size());
  for (const auto& d : devices_) EXPECT_EQ(d->bytesReceived, 0u);
  EXPECT_EQ(devices_[0]->accepted, 2);
}

TEST_F(SweepTest, NoListenerGivesEmptyList) {
  port_ = 1;  // nothing listens on port 1 of 127.0.0.x here
  std::vector<std::string> hosts;
  for (int i = 1; i <= 254; ++i) hosts.push_back("127.0.1." + std::to_string(i));
  for (int i = 1; i <= 254; ++i) hosts.push_back("127.0.2." + std::to_string(i));
  EXPECT_TRUE(sweep(hosts, 500ms).empty());
  EXPECT_EQ(stats_.workers, kMaxProbes);
  EXPECT_EQ(stats_.probes, 508u);
  EXPECT_LE(stats_.peakInFlight, kMaxProbes);
}

// A lost SYN: a listener whose accept queue is full drops it, and the
// system would send it again only after a second. The queue is freed after
// the first attempt's SYN and before the second attempt, which starts at
// half the limit and finds the host.
TEST_F(SweepTest, SecondAttemptFindsAHostWhoseFirstSynWasLost) {
  device& d = listen("127.0.0.20", 0);
  tcp::socket filler(io_);
  filler.async_connect(d.acceptor.local_endpoint(), [](auto) {});
  for (int i = 0; i < 20; ++i) io_.poll();
  asio::steady_timer freeQueue(io_, 100ms);
  freeQueue.async_wait([&](auto) { serve(d); });  // takes the filler off the queue
  EXPECT_EQ(hostsOf(sweep({"127.0.0.20"}, 600ms)), std::vector<std::string>{"127.0.0.20"});
}

// A listener whose accept queue is full drops new SYNs, so attempts to it
// hang. Cancelling the sweep aborts them at once, never probes the hosts
// not yet handed over, and keeps what was found.
TEST_F(SweepTest, CancelKeepsFoundAndStopsFeeding) {
  serve(listen("127.0.0.9"));
  device& full = listen("127.0.0.20", 0);
  device& late = listen("127.0.0.30");
  serve(late);
  // Fill the full listener's queue (it never accepts).
  std::vector<tcp::socket> fillers;
  for (int i = 0; i < 4; ++i) {
    fillers.emplace_back(io_);
    fillers.back().async_connect({full.acceptor.local_endpoint()}, [](auto) {});
  }
  for (int i = 0; i < 20; ++i) io_.poll();

  std::vector<std::string> hosts = {"127.0.0.9"};
  for (int i = 0; i < 200; ++i) hosts.push_back("127.0.0.20");
  hosts.push_back("127.0.0.30");
  const auto t0 = std::chrono::steady_clock::now();
  auto found = sweep(hosts, 8000ms, 400ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);  // cancelled, not run to its 8 s
  EXPECT_EQ(hostsOf(found), std::vector<std::string>{"127.0.0.9"});
  EXPECT_EQ(late.accepted, 0);
  EXPECT_LE(stats_.probes, 1 + kMaxProbes);
  EXPECT_LE(stats_.peakInFlight, kMaxProbes);
}

}  // namespace
}  // namespace scan
