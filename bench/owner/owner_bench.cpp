// Cost of checking every connection's user (platform::LoopbackPeerUser)
// against not checking, in one run: the look-up alone (against a loopback
// connection made and accepted, what each connection costs without it), the
// rate of /health requests each on a new connection, and the set-up time of
// a relay (connect, WebSocket upgrade on /connect, one message to the echo
// device and back). The agent's HTTP server runs in this process
// (server::testing::TestAgent, its own thread) with its check switched per
// round between the agent's own and one that answers "the agent's user" at
// once; rounds of the two alternate, so that load elsewhere on the machine
// meets both alike. Goals: request rate ratio >= 0.95, set-up time ratio
// <= 1.05. Besides, what the check costs the agent's thread: its CPU time
// per request and per relay, which load elsewhere moves much less than the
// wall clock.
#include "platform/peer_user.hpp"
#include "support/echo_device.hpp"
#include "support/test_agent.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <future>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using clock = std::chrono::steady_clock;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

constexpr int kRounds = 15;            // of each kind, alternating
constexpr int kRequests = 1500;        // /health requests per round
constexpr int kClients = 8;            // requesting at once
constexpr int kRelays = 100;           // relays set up one after another per round
constexpr int kLookups = 20000;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * (v.size() - 1))];
}

// One client: /health on a new connection, again and again, until `left`
// runs out; replies other than 200 count in `failures`.
asio::awaitable<void> healthClient(tcp::endpoint agent, int* left, int* failures) {
  const std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string got;
  while (*left > 0) {
    --*left;
    tcp::socket s(co_await asio::this_coro::executor);
    got.clear();
    auto [cec] = co_await s.async_connect(agent, kUse);
    if (!cec) {
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(req), kUse);
      if (!wec) co_await asio::async_read(s, asio::dynamic_buffer(got), kUse);  // until closed
    }
    if (got.rfind("HTTP/1.1 200 ", 0) != 0) ++*failures;
  }
}

// Requests per second over kRequests requests from kClients clients.
double healthRate(tcp::endpoint agent, int& failures) {
  asio::io_context io;
  int left = kRequests;
  for (int i = 0; i < kClients; ++i) {
    asio::co_spawn(io, healthClient(agent, &left, &failures), asio::detached);
  }
  const auto t0 = clock::now();
  io.run();
  return kRequests / std::chrono::duration<double>(clock::now() - t0).count();
}

// The set-up times of kRelays relays, one after another, in microseconds.
asio::awaitable<void> relays(tcp::endpoint agent, int devicePort, std::vector<double>* out,
                             int* failures) {
  const std::string target = "/connect?host=127.0.0.1&port=" + std::to_string(devicePort);
  const std::string msg(64, 'r');
  for (int i = 0; i < kRelays; ++i) {
    const auto t0 = clock::now();
    websocket::stream<tcp::socket> ws(co_await asio::this_coro::executor);
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& r) {
      r.set(beast::http::field::origin, server::testing::kAllowedOrigin);
    }));
    beast::flat_buffer got;
    auto [cec] = co_await ws.next_layer().async_connect(agent, kUse);
    auto [hec] = cec ? std::make_tuple(cec) : co_await ws.async_handshake("127.0.0.1", target, kUse);
    if (!hec) {
      ws.binary(true);
      auto [wec, wn] = co_await ws.async_write(asio::buffer(msg), kUse);
      while (!wec && got.size() < msg.size()) {
        auto [rec, rn] = co_await ws.async_read(got, kUse);
        if (rec) break;
      }
    }
    if (got.size() != msg.size()) ++*failures;
    out->push_back(std::chrono::duration<double, std::micro>(clock::now() - t0).count());
    boost::system::error_code ignored;
    ws.next_layer().close(ignored);
  }
}

std::vector<double> relaySetup(tcp::endpoint agent, int devicePort, int& failures) {
  asio::io_context io;
  std::vector<double> times;
  asio::co_spawn(io, relays(agent, devicePort, &times, &failures), asio::detached);
  io.run();
  return times;
}

// The CPU time the agent's thread has used so far, in microseconds, read
// on that thread.
double agentCpu(server::testing::TestAgent& agent) {
  std::promise<double> cpu;
  auto got = cpu.get_future();
  asio::post(agent.executor(), [&cpu] {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    cpu.set_value(ts.tv_sec * 1e6 + ts.tv_nsec / 1e3);
  });
  return got.get();
}

// The look-up alone, on one open connection: microseconds per call.
double lookupCost() {
  asio::io_context io;
  tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
  tcp::socket client(io);
  client.connect(acc.local_endpoint());
  tcp::socket accepted = acc.accept();
  const auto agentEnd = accepted.local_endpoint(), peer = accepted.remote_endpoint();
  int same = 0;
  const auto t0 = clock::now();
  for (int i = 0; i < kLookups; ++i) {
    same += platform::LoopbackPeerUser(agentEnd, peer).user == platform::PeerUser::kSame;
  }
  const double us = std::chrono::duration<double, std::micro>(clock::now() - t0).count() / kLookups;
  if (same != kLookups) std::fprintf(stderr, "look-up: %d of %d not the same user\n", kLookups - same, kLookups);
  return us;
}

// The look-up's baseline: what each connection costs without it, a
// loopback connection made, accepted and closed; microseconds each.
double connectionCost() {
  constexpr int kConnections = kLookups / 10;
  asio::io_context io;
  tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
  const auto t0 = clock::now();
  for (int i = 0; i < kConnections; ++i) {
    tcp::socket client(io);
    client.connect(acc.local_endpoint());
    tcp::socket accepted = acc.accept();
  }
  return std::chrono::duration<double, std::micro>(clock::now() - t0).count() / kConnections;
}

}  // namespace

int main() {
  testdevice::EchoDevices devices(asio::ip::address_v4::loopback());
  if (!devices.Up()) {
    std::fprintf(stderr, "echo device did not start\n");
    return 1;
  }
  std::atomic<bool> checked{true};
  server::testing::TestAgent agent;
  agent.peerUser = [&checked](const tcp::endpoint& agentEnd, const tcp::endpoint& peer) {
    return checked ? platform::LoopbackPeerUser(agentEnd, peer)
                   : platform::PeerFinding(platform::PeerUser::kSame);
  };
  agent.Start(server::Config{});

  const double lookup = lookupCost(), connection = connectionCost();
  std::printf("look-up of a connection's user: %.2f us a call; a loopback connection made, accepted "
              "and closed without it: %.2f us; ratio %.3f\n",
              lookup, connection, lookup / connection);

  // [1]: checked. CPU: the agent thread's microseconds per request or relay.
  std::vector<double> rate[2], setup[2], requestCpu[2], relayCpu[2];
  int failures = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int k = 0; k < 2; ++k) {
      const bool check = (round + k) % 2 == 0;
      checked = check;
      const double cpu0 = agentCpu(agent);
      rate[check].push_back(healthRate(agent.Endpoint(), failures));
      const double cpu1 = agentCpu(agent);
      const auto times = relaySetup(agent.Endpoint(), devices.PlainPort(), failures);
      const double cpu2 = agentCpu(agent);
      setup[check].insert(setup[check].end(), times.begin(), times.end());
      requestCpu[check].push_back((cpu1 - cpu0) / kRequests);
      relayCpu[check].push_back((cpu2 - cpu1) / kRelays);
    }
  }
  if (failures) std::fprintf(stderr, "%d requests or relays failed\n", failures);

  const double on = median(rate[1]), off = median(rate[0]);
  std::printf("/health, each on a new connection, %d clients at once: checked %.0f/s, unchecked "
              "%.0f/s; ratio %.3f (goal >= 0.95)\n",
              kClients, on, off, on / off);
  const double sOn = median(setup[1]), sOff = median(setup[0]);
  std::printf("relay set-up (connect, upgrade, one echo): median checked %.0f us, unchecked %.0f "
              "us; ratio %.3f (goal <= 1.05); 90th percentile %.0f us against %.0f us\n",
              sOn, sOff, sOn / sOff, percentile(setup[1], 0.9), percentile(setup[0], 0.9));
  const double rOn = median(requestCpu[1]), rOff = median(requestCpu[0]);
  const double cOn = median(relayCpu[1]), cOff = median(relayCpu[0]);
  std::printf("agent thread CPU per /health: checked %.1f us, unchecked %.1f us; ratio %.3f\n",
              rOn, rOff, rOn / rOff);
  std::printf("agent thread CPU per relay (set up, one echo, closed): checked %.1f us, unchecked "
              "%.1f us; ratio %.3f\n",
              cOn, cOff, cOn / cOff);
  return failures == 0 ? 0 : 1;
}
