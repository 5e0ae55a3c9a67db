// Discovery timing on the namespace lab of the tests (tests/netns/lab.hpp):
//  - the LAN sweep of the agent's two /24 blocks (508 hosts, all silent but
//    the phone and two refusing hosts) against the floor of the design
//    measured in the same run: two rounds of the 500 ms connect limit per
//    block, as 128 concurrent 500 ms timers waited twice per block;
//  - /discover of the built agent against its floor measured in the same
//    run: a timer of the requested timeout plus a /health round trip to the
//    same agent.
// Needs root (network namespaces); without it, it says it measured nothing
// and exits with kNotRun (bench/run.sh lists it as not run).
#include "netns/lab.hpp"
#include "support/child.hpp"

#include "scan/scan.hpp"
#include "scan/sweep.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono;
using testing_child::Child;

constexpr int kRuns = 5;
constexpr int kNotRun = 77;
constexpr int kAgentPort = 8730;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double msSince(steady_clock::time_point t0) {
  return duration<double, std::milli>(steady_clock::now() - t0).count();
}

// `rounds` times: 128 timers of 500 ms started together, all awaited.
double floorMs(int rounds) {
  asio::io_context io;
  const auto t0 = steady_clock::now();
  asio::co_spawn(io, [rounds]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int r = 0; r < rounds; ++r) {
      std::vector<std::unique_ptr<asio::steady_timer>> timers;
      for (std::size_t i = 0; i < scan::kMaxProbes; ++i) {
        timers.push_back(std::make_unique<asio::steady_timer>(ex, scan::kProbeTimeout));
      }
      for (auto& t : timers) co_await t->async_wait(asio::use_awaitable);
    }
  }, asio::detached);
  io.run();
  return msSince(t0);
}

struct sweepRun {
  double ms = 0;
  std::size_t hosts = 0, found = 0, peak = 0;
};

sweepRun sweepOnce() {
  asio::io_context io;
  sweepRun run;
  const auto hosts = scan::LocalHosts();
  run.hosts = hosts.size();
  scan::SweepStats stats;
  const auto t0 = steady_clock::now();
  asio::co_spawn(io, scan::Hosts(hosts, 5555, scan::kProbeTimeout, &stats),
                 [&](std::exception_ptr, std::vector<scan::Device> d) { run.found = d.size(); });
  io.run();
  run.ms = msSince(t0);
  run.peak = stats.peakInFlight;
  return run;
}

// One GET of `target` to the agent, on a new connection: milliseconds from
// the request's first byte to the whole reply.
double getMs(const std::string& target) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), kAgentPort});
  http::request<http::empty_body> req(http::verb::get, target, 11);
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::origin, "http://netns.test");
  const auto t0 = steady_clock::now();
  http::write(s, req);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  return msSince(t0);
}

// One timer of `ms` waited: what the machine's timers add to a wait.
double timerMs(int ms) {
  asio::io_context io;
  asio::steady_timer t(io, milliseconds(ms));
  const auto t0 = steady_clock::now();
  t.wait();
  return msSince(t0);
}

}  // namespace

int main() {
  netlab::Lab lab;
  if (std::string why = lab.Create(); !why.empty()) {
    std::printf("sweep: not run, nothing measured: %s\n", why.c_str());
    return kNotRun;
  }
  Child phone(netlab::kIp,
              {"netns", "exec", lab.phone, "/usr/bin/python3", TOVRIK_PHONE_RESPONDER, "--ip",
               netlab::kPhone, "--listen", "5555"},
              {});
  if (phone.ReadLines(1, seconds(20)).find("ready") == std::string::npos) {
    std::printf("sweep: the phone's responder did not start\n");
    return 1;
  }

  std::vector<double> sweeps, floors;
  sweepRun last;
  for (int i = 0; i < kRuns; ++i) {
    last = netlab::InNamespace(lab.agent, sweepOnce);
    sweeps.push_back(last.ms);
    const int blocks = static_cast<int>(last.hosts / 254);
    floors.push_back(floorMs(2 * blocks));
  }
  const double sweep = median(sweeps), floor = median(floors);
  std::printf("sweep: %zu hosts in %zu blocks, %zu found, peak %zu attempts in flight\n",
              last.hosts, last.hosts / 254, last.found, last.peak);
  std::printf("sweep: median %.0f ms, floor %.0f ms, ratio %.3f (goal <= 1.10)\n", sweep, floor,
              sweep / floor);

  const auto keyDir = std::filesystem::temp_directory_path() / ("bench-sweep-" + lab.agent);
  {
    std::unique_ptr<Child> agent;
    if (!netlab::StartAgent(lab, kAgentPort, "http://netns.test", keyDir,
                            agent)) {
      std::printf("discover: the agent did not start\n");
      return 1;
    }
    for (int timeout : {500, 1000, 3000}) {
      std::vector<double> took, floors;
      for (int i = 0; i < kRuns; ++i) {
        const std::string target = "/discover?timeout=" + std::to_string(timeout);
        took.push_back(netlab::InNamespace(lab.agent, [&] { return getMs(target); }));
        const double health = netlab::InNamespace(lab.agent, [] { return getMs("/health"); });
        floors.push_back(timerMs(timeout) + health);
      }
      const double m = median(took), f = median(floors);
      std::printf("discover: timeout %d ms, median %.1f ms, floor (timer + /health) %.1f ms, "
                  "over by %.1f ms, ratio %.3f (goal: over by <= 50 ms)\n",
                  timeout, m, f, m - f, m / f);
    }
  }
  std::filesystem::remove_all(keyDir);
  return 0;
}
