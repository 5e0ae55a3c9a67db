// Many relays at once through the agent (the real binary), on loopback,
// against baselines measured in the same run:
//   (a) aggregate bulk of N = 1, 4 and 16 relays at once, plain and TLS,
//       against N direct TCP connections to the same multi-threaded echo
//       device and against websockify (a process per connection) relaying
//       it; CPU per MiB of each relay; Jain's fairness index over the 16;
//   (b) 99th percentile of 64-byte round trips through one relay while 0, 1
//       and 3 other relays of the same relay program carry bulk, against
//       the same with no bulk, for the agent and websockify;
//   (c) resident memory of an idle agent, and its memory and descriptors
//       after hundreds of relays.
// Every byte that comes back is checked against what was sent. Prints the
// ratios with their goals. Needs /usr/bin/websockify. BENCH_AGENT=<path>
// measures another build of the agent in place of the one built beside it.
// BENCH_AGENT_EXE=<path of the exe> runs the Windows exe under Wine instead
// and measures only how many of its threads carry four relays, and the
// aggregate of one and of four.
#include "support/child.hpp"
#include "support/echo_device.hpp"
#include "support/fake_device.hpp"
#include "support/page.hpp"
#include "support/proc_stat.hpp"
#include "support/system.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cstring>
#include <map>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono;
using testing_child::Child;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kChunk = 64 * 1024;
constexpr auto kWindow = milliseconds(1500);  // each bulk measurement
constexpr int kRounds = 2000;                 // 64-byte round trips per latency figure
constexpr int kManyRelays = 320;              // relays opened and closed for (c)
constexpr int kDeviceThreads = 16;
constexpr const char* kWebsockify = "/usr/bin/websockify";
constexpr const char* kOrigin = "http://localhost:3000";

std::string agentBin() {
  const char* other = std::getenv("BENCH_AGENT");
  return other && *other ? other : TOVRIK_AGENT_BIN;
}

// The Windows exe to run under Wine; empty for the Linux agent.
std::string agentExe() {
  const char* exe = std::getenv("BENCH_AGENT_EXE");
  return exe && *exe ? exe : "";
}

// What relay `seed` sends: random bytes from a table that repeats every
// kPeriod bytes (not a multiple of any message size), started at an offset
// of the seed's own. The table holds two periods, so any kChunk bytes of a
// stream are one contiguous piece of it: sent without a copy, checked with
// one memcmp.
constexpr std::size_t kPeriod = (1u << 20) + 4099;
const std::uint8_t* streamAt(std::uint64_t offset, std::uint32_t seed) {
  static const std::vector<std::uint8_t> table = [] {
    std::vector<std::uint8_t> t(2 * kPeriod);
    std::uint64_t x = 0x9e3779b97f4a7c15;
    for (std::size_t i = 0; i < kPeriod; ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      t[i] = t[i + kPeriod] = static_cast<std::uint8_t>(x);
    }
    return t;
  }();
  return table.data() + (offset + std::uint64_t(seed) * 7919) % kPeriod;
}

// An echo device on kDeviceThreads threads: each connection on one of them.
class echoPool {
 public:
  explicit echoPool(std::shared_ptr<asio::ssl::context> tls = nullptr)
      : tls_(std::move(tls)), ios_(kDeviceThreads), acc_(ios_[0], {asio::ip::address_v4::loopback(), 0}) {
    asio::co_spawn(ios_[0], accept(), asio::detached);
    for (auto& io : ios_) {
      works_.emplace_back(io.get_executor());
      threads_.emplace_back([&io] { io.run(); });
    }
  }
  ~echoPool() {
    for (auto& io : ios_) io.stop();
    for (auto& t : threads_) t.join();
  }
  unsigned short port() const { return acc_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept() {
    for (std::size_t i = 0;; ++i) {
      auto& io = ios_[i % ios_.size()];
      auto [ec, s] = co_await acc_.async_accept(io, kUse);
      if (ec) co_return;
      s.set_option(tcp::no_delay(true));
      if (tls_) {
        asio::co_spawn(io, testdevice::EchoThroughUpgrade(std::move(s), tls_), asio::detached);
      } else {
        asio::co_spawn(io, [](tcp::socket s) -> asio::awaitable<void> {
          co_await testdevice::Echo(s);
        }(std::move(s)), asio::detached);
      }
    }
  }
  std::shared_ptr<asio::ssl::context> tls_;
  std::vector<asio::io_context> ios_;
  tcp::acceptor acc_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> works_;
  std::vector<std::thread> threads_;
};

// One page-side connection, raw TCP or a WebSocket, used from one thread.
class conn {
 public:
  conn(asio::io_context& io, unsigned short port, const std::string& target, bool tls)
      : ws_(io) {
    auto& s = ws_.next_layer();
    s.connect({asio::ip::address_v4::loopback(), port});
    s.set_option(tcp::no_delay(true));
    raw_ = target.empty();
    if (!raw_) {
      ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& r) {
        r.set(beast::http::field::origin, kOrigin);
      }));
      ws_.handshake("127.0.0.1:" + std::to_string(port), target);
      ws_.binary(true);
      ws_.auto_fragment(false);
      ws_.read_message_max(0);
      ws_.write_buffer_bytes(kChunk + 16);  // a 64 KiB message in one write, as a browser sends it
    }
    if (tls) {
      // The first packet; the TLS device answers it with its own header once
      // the upgrade is done.
      const std::string first = testdevice::PacketText(0x4e584e43);
      writeBlocking(asio::buffer(first));
      std::uint8_t hello[24];
      for (std::size_t got = 0; got < sizeof hello;) {
        got += raw_ ? s.read_some(asio::buffer(hello + got, sizeof hello - got))
                    : ws_.read_some(asio::buffer(hello + got, sizeof hello - got));
      }
    }
  }
  asio::awaitable<void> send(asio::const_buffer b) {
    if (raw_) {
      co_await asio::async_write(ws_.next_layer(), b, kUse);
    } else {
      co_await ws_.async_write(b, kUse);
    }
  }
  asio::awaitable<std::size_t> recv(asio::mutable_buffer b) {
    auto [ec, n] = raw_ ? co_await ws_.next_layer().async_read_some(b, kUse)
                        : co_await ws_.async_read_some(b, kUse);
    if (ec) throw boost::system::system_error(ec);
    co_return n;
  }
  void close() {
    boost::system::error_code ec;
    if (!raw_) ws_.close(websocket::close_code::normal, ec);
    ws_.next_layer().close(ec);
  }

 private:
  void writeBlocking(asio::const_buffer b) {
    if (raw_) {
      asio::write(ws_.next_layer(), b);
    } else {
      ws_.write(b);
    }
  }
  websocket::stream<tcp::socket> ws_;
  bool raw_ = false;
};

// A path to the echo device: where a page connects and what it asks.
struct path {
  const char* name;
  unsigned short port;
  std::string target;  // empty: raw TCP to the device itself
  bool tls = false;
  int pid = 0;  // the relay's process, for its CPU; 0 for none
};

// One relay's bulk: sends the pattern in 64 KiB messages until `stop`, reads
// back and checks every byte. Counts the bytes back by the stop.
struct bulkResult {
  std::uint64_t bytes = 0;  // back within the window
  bool intact = true;
};

void runBulk(const path& p, std::uint32_t seed, const std::atomic<bool>& go,
             const std::atomic<bool>& stop, bulkResult& out, std::atomic<int>& ready) {
  asio::io_context io;
  std::unique_ptr<conn> c;
  try {
    c = std::make_unique<conn>(io, p.port, p.target, p.tls);
  } catch (const std::exception&) {
    out.intact = false;
    ++ready;
    return;
  }
  ++ready;
  while (!go) std::this_thread::yield();
  std::uint64_t sent = 0, got = 0;
  bool writing = true;
  auto writer = [&]() -> asio::awaitable<void> {
    while (!stop) {
      co_await c->send(asio::buffer(streamAt(sent, seed), kChunk));
      sent += kChunk;
    }
    writing = false;
  };
  auto reader = [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(kChunk);
    while (writing || got < sent) {
      const std::size_t n = co_await c->recv(asio::buffer(buf));
      if (std::memcmp(buf.data(), streamAt(got, seed), n) != 0) out.intact = false;
      got += n;
      if (!stop) out.bytes = got;
    }
  };
  std::exception_ptr failed;
  asio::co_spawn(io, writer(), [&](std::exception_ptr e) { if (e) failed = e; });
  asio::co_spawn(io, reader(), [&](std::exception_ptr e) { if (e) failed = e; });
  io.run();
  if (failed) out.intact = false;
  c->close();
}

struct aggregate {
  double mbps = 0;      // all relays together, one way
  double cpuPerMiB = 0;  // microseconds of the relay process per MiB each way
  double jain = 0;
  bool intact = true;
};

// `n` relays of one path, each on a thread of its own, connected when
// made; they carry bulk from Go() to Stop().
class bulkSet {
 public:
  bulkSet(const path& p, int n, std::uint32_t seeds) : res_(n) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([&, i] { runBulk(p, seeds + i, go_, stop_, res_[i], ready_); });
    }
    while (ready_ < n) std::this_thread::sleep_for(1ms);
  }
  ~bulkSet() { Stop(); }
  void Go() { go_ = true; }
  // Ends the bulk and waits until every relay has had its bytes back.
  const std::vector<bulkResult>& Stop() {
    stop_ = go_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    return res_;
  }

 private:
  std::vector<bulkResult> res_;
  std::atomic<bool> go_ = false, stop_ = false;
  std::atomic<int> ready_ = 0;
  std::vector<std::thread> threads_;
};

aggregate bulk(const path& p, int n) {
  bulkSet set(p, n, 1000);
  std::this_thread::sleep_for(50ms);
  const double cpu0 = p.pid ? testsupport::TreeCpuSeconds(p.pid) : 0;
  const auto t0 = steady_clock::now();
  set.Go();
  std::this_thread::sleep_for(kWindow);
  const double secs = duration<double>(steady_clock::now() - t0).count();
  const double cpu1 = p.pid ? testsupport::TreeCpuSeconds(p.pid) : 0;
  aggregate a;
  double sum = 0, sq = 0;
  for (const auto& r : set.Stop()) {
    a.intact = a.intact && r.intact && r.bytes > 0;
    sum += double(r.bytes);
    sq += double(r.bytes) * double(r.bytes);
  }
  a.mbps = sum / secs / 1e6;
  a.jain = sq > 0 ? sum * sum / (n * sq) : 0;
  a.cpuPerMiB = sum > 0 ? (cpu1 - cpu0) * 1e6 / (sum / (1024.0 * 1024.0)) : 0;
  return a;
}

// p99 (and median) of 64-byte round trips through one relay of `p` while
// `others` relays of it carry bulk; also the bulk's mean rate per relay.
struct latency {
  double median = 0, p99 = 0;  // microseconds
  double bulkPerRelay = 0;     // MB/s
  bool intact = true;
};

latency roundTrips(const path& p, int others) {
  bulkSet set(p, others, 2000);
  asio::io_context io;
  conn quick(io, p.port, p.target, p.tls);
  set.Go();
  std::this_thread::sleep_for(200ms);  // the bulk under way
  std::vector<double> us;
  latency l;
  const auto t0 = steady_clock::now();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    std::uint8_t msg[64], in[256];
    for (int i = 0; i < kRounds + 200; ++i) {
      std::memcpy(msg, streamAt(i * 64, 7), sizeof msg);
      const auto s = steady_clock::now();
      co_await quick.send(asio::buffer(msg));
      for (std::size_t got = 0; got < sizeof msg;) {
        const std::size_t n = co_await quick.recv(asio::buffer(in + got, sizeof in - got));
        got += n;
      }
      if (std::memcmp(in, msg, sizeof msg) != 0) l.intact = false;
      if (i >= 200) us.push_back(duration<double, std::micro>(steady_clock::now() - s).count());
    }
  }, asio::detached);
  io.run();
  const double secs = duration<double>(steady_clock::now() - t0).count();
  const auto& res = set.Stop();
  quick.close();
  std::sort(us.begin(), us.end());
  l.median = us[us.size() / 2];
  l.p99 = us[us.size() * 99 / 100];
  double sum = 0;
  for (const auto& r : res) {
    l.intact = l.intact && r.intact;
    sum += double(r.bytes);
  }
  // The bulk ran for the round trips and the 200 ms before them.
  l.bulkPerRelay = others ? sum / others / (secs + 0.2) / 1e6 : 0;
  return l;
}

unsigned short freePort() { return static_cast<unsigned short>(testsupport::FreePort()); }

// Threads of `pid` that used over 50 ms of CPU since `before`.
int busyThreads(int pid, const std::vector<std::pair<int, double>>& before) {
  int busy = 0;
  for (const auto& [tid, cpu] : testsupport::ThreadCpuSeconds(pid)) {
    for (const auto& [was, wasCpu] : before) {
      if (was == tid && cpu - wasCpu > 0.05) ++busy;
    }
  }
  return busy;
}

// Threads of the agent busy while four relays carry bulk.
int busyDuringFour(const path& p, bool& intact) {
  int busy = 0;
  std::thread watch([&] {
    std::this_thread::sleep_for(300ms);
    const auto before = testsupport::ThreadCpuSeconds(p.pid);
    std::this_thread::sleep_for(1000ms);
    busy = busyThreads(p.pid, before);
  });
  intact = bulk(p, 4).intact && intact;
  watch.join();
  return busy;
}

const char* mark(bool ok) { return ok ? "" : "  << below goal"; }

}  // namespace

int main() {
  namespace fs = std::filesystem;
  if (!fs::exists(kWebsockify)) {
    std::fprintf(stderr, "%s is missing (Debian package websockify)\n", kWebsockify);
    return 1;
  }
  const fs::path home = fs::temp_directory_path() / ("bench_cores_" + std::to_string(getpid()));
  fs::create_directories(home);
  const std::map<std::string, std::string> env = {{"HOME", home.string()},
                                                   {"TOVRIK_BRIDGE_ORIGINS", "<unset>"}};
  const std::string keyPath = (home / "agent-key.pem").string();
  if (!pairing::testing::WriteAgentKey(keyPath)) {
    std::fprintf(stderr, "could not write the agent key\n");
    return 1;
  }
  echoPool device;
  echoPool tlsDevice(testdevice::ServerContext(testdevice::MakeKeyCert("device"),
                                               pairing::testing::AgentCredential().key.get()));

  const unsigned short agentPort = freePort();
  const std::string exe = agentExe();
  std::map<std::string, std::string> agentEnv = env;
  std::vector<std::string> agentArgs = {"-port", std::to_string(agentPort), "-key", keyPath};
  if (!exe.empty()) {
    // A prefix of its own; the program takes the script's place, so the
    // child is the exe's process and its threads are the exe's.
    agentEnv["WINEPREFIX"] = (home / "wine").string();
    agentArgs = {exe, "-port", std::to_string(agentPort), "-key", "Z:" + keyPath};
  }
  Child agent(exe.empty() ? agentBin() : std::string(WINE_RUN), agentArgs, agentEnv);
  if (agent.ReadLines(3, seconds(120)).find("Ctrl+C") == std::string::npos) {
    std::fprintf(stderr, "agent did not start: %s\n", agent.Stderr().c_str());
    return 1;
  }
  std::this_thread::sleep_for(200ms);
  const double idleRss = testing_child::RssKiB(agent.Pid()) / 1024.0;
  const unsigned short wsfyPort = freePort();
  Child wsfy(kWebsockify,
             {"127.0.0.1:" + std::to_string(wsfyPort), "127.0.0.1:" + std::to_string(device.port())},
             env);
  if (!testsupport::WaitListening(wsfyPort, seconds(10))) {
    std::fprintf(stderr, "websockify did not start\n");
    return 1;
  }
  const std::string q = "/connect?host=127.0.0.1&port=";
  const path direct{"direct TCP", device.port(), ""};
  const path ours{"agent", agentPort, q + std::to_string(device.port()), false, agent.Pid()};
  const path oursTls{"agent tls=1", agentPort, q + std::to_string(tlsDevice.port()) + "&tls=1",
                     true, agent.Pid()};
  const path theirs{"websockify", wsfyPort, "/", false, wsfy.Pid()};
  bool intact = true;
  if (!exe.empty()) {
    const aggregate one = bulk(ours, 1);
    const aggregate four = bulk(ours, 4);
    intact = one.intact && four.intact;
    const int busy = busyDuringFour(ours, intact);
    std::printf("the exe under Wine: N=1 %.0f MB/s, N=4 %.0f MB/s (%.2fx); threads busy "
                "(>= 50 ms CPU in a second) during N=4: %d; every byte intact: %s\n",
                one.mbps, four.mbps, four.mbps / one.mbps, busy, intact ? "yes" : "NO");
    agent.Signal(SIGINT);
    agent.Wait(seconds(10));
    wsfy.Signal(SIGTERM);
    wsfy.Wait(seconds(10));
    const std::string kill = "WINEPREFIX='" + agentEnv["WINEPREFIX"] + "' wineserver -k >/dev/null 2>&1";
    (void)std::system(kill.c_str());
    fs::remove_all(home);
    return intact ? 0 : 1;
  }

  std::printf("machine: %u cores; agent %s\n", std::thread::hardware_concurrency(),
              agentBin().c_str());
  std::printf("aggregate bulk page -> device -> page, %lld ms windows, MB/s one way "
              "(CPU us per MiB; Jain over the relays):\n",
              static_cast<long long>(kWindow.count()));
  double oursTls1 = 0;
  for (int n : {1, 4, 16}) {
    aggregate a[4];
    const path* ps[4] = {&direct, &ours, &oursTls, &theirs};
    for (int i = 0; i < 4; ++i) {
      a[i] = bulk(*ps[i], n);
      intact = intact && a[i].intact;
    }
    if (n == 1) oursTls1 = a[2].mbps;
    std::printf(" N=%-2d", n);
    for (int i = 0; i < 4; ++i) {
      std::printf("  %s %.0f (%.0f us; %.3f)", ps[i]->name, a[i].mbps, a[i].cpuPerMiB, a[i].jain);
    }
    const double vsW = a[1].mbps / a[3].mbps;
    const double goal = n == 1 ? 2.0 : 1.0;
    std::printf("\n       agent / websockify %.2fx (goal >= %.0fx)%s; agent / direct %.2f; "
                "CPU per MiB agent / websockify %.2f (goal < 1)%s\n",
                vsW, goal, mark(vsW >= goal), a[1].mbps / a[0].mbps, a[1].cpuPerMiB / a[3].cpuPerMiB,
                mark(a[1].cpuPerMiB < a[3].cpuPerMiB));
    if (n == 4) {
      const double r = a[2].mbps / oursTls1;
      std::printf("       agent tls=1 N=4 / its N=1: %.2fx (goal >= 2x)%s\n", r, mark(r >= 2));
    }
    if (n == 16) {
      std::printf("       Jain over 16: agent %.3f, agent tls=1 %.3f, direct %.3f (goal >= 0.95 "
                  "or as direct)%s\n",
                  a[1].jain, a[2].jain, a[0].jain,
                  mark(a[1].jain >= std::min(0.95, a[0].jain)));
    }
  }

  std::printf("agent threads busy (>= 50 ms CPU in a second) during N=4: %d\n",
              busyDuringFour(ours, intact));

  std::printf("64-byte round trips through one relay beside bulk relays, %d each "
              "(p99, median; the bulk's MB/s per relay):\n", kRounds);
  // Direct connections show what bulk beside a round trip costs on this
  // machine with no relay at all (its cores are shared).
  for (const path* p : {&direct, &ours, &oursTls, &theirs}) {
    latency idle = roundTrips(*p, 0);
    intact = intact && idle.intact;
    std::printf("  %-12s idle p99 %.1f us (median %.1f)", p->name, idle.p99, idle.median);
    for (int others : {1, 3}) {
      latency l = roundTrips(*p, others);
      intact = intact && l.intact;
      const double r = l.p99 / idle.p99;
      const bool agentPath = p == &ours || p == &oursTls;
      std::printf("; beside %d: p99 %.2fx%s%s, bulk %.0f", others, r,
                  agentPath ? " (goal <= 1.2x)" : "", agentPath ? mark(r <= 1.2) : "",
                  l.bulkPerRelay);
    }
    std::printf("\n");
  }

  // Memory and descriptors after many relays, 16 at a time.
  {
    const double before = testing_child::RssKiB(agent.Pid()) / 1024.0;
    const int fdsBefore = testsupport::OpenFds(agent.Pid());
    for (int done = 0; done < kManyRelays;) {
      std::vector<std::thread> batch;
      for (int i = 0; i < 16; ++i, ++done) {
        const path& p = done % 2 ? oursTls : ours;
        batch.emplace_back([&p, done, &intact] {
          try {
            asio::io_context io;
            conn c(io, p.port, p.target, p.tls);
            asio::co_spawn(io, [&]() -> asio::awaitable<void> {
              std::vector<std::uint8_t> out(streamAt(0, done), streamAt(0, done) + kChunk);
              std::vector<std::uint8_t> in(kChunk);
              co_await c.send(asio::buffer(out));
              for (std::size_t got = 0; got < kChunk;) {
                got += co_await c.recv(asio::buffer(in.data() + got, kChunk - got));
              }
              if (in != out) throw std::runtime_error("bytes changed");
            }, [&](std::exception_ptr e) { if (e) intact = false; });
            io.run();
            c.close();
          } catch (const std::exception&) {
            intact = false;
          }
        });
      }
      for (auto& t : batch) t.join();
    }
    std::this_thread::sleep_for(500ms);
    const double after = testing_child::RssKiB(agent.Pid()) / 1024.0;
    const int fdsAfter = testsupport::OpenFds(agent.Pid());
    std::printf("agent resident memory: idle %.1f MiB (goal <= 8)%s; after the benchmark %.1f, "
                "after %d more relays %.1f MiB (+%.1f, goal <= +8 over idle)%s; descriptors "
                "%d -> %d%s\n",
                idleRss, mark(idleRss <= 8), before, kManyRelays, after, after - idleRss,
                mark(after - idleRss <= 8), fdsBefore, fdsAfter, mark(fdsAfter <= fdsBefore));
  }
  std::printf("every byte intact: %s\n", intact ? "yes" : "NO");
  agent.Signal(SIGINT);
  agent.Wait(seconds(10));
  wsfy.Signal(SIGTERM);
  wsfy.Wait(seconds(10));
  fs::remove_all(home);
  return intact ? 0 : 1;
}
