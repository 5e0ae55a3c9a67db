// The device relay on loopback: a page client, the agent (the real binary)
// and an echo device. Measures, side by side in one run, against a direct
// TCP connection to the same device and against websockify relaying it:
//   (a) bulk throughput page -> device -> page,
//   (b) round-trip time of 64-byte messages (median and 99th percentile),
//   (c) resident memory that 100 open idle relays add to a fresh agent.
// Prints the ratios with their goals. Needs /usr/bin/websockify.
// BENCH_AGENT=<path> measures another build of the agent (an older one, to
// compare) in place of the one built beside the benchmark.
//
// A fourth path, the floor relay (floor_relay.cpp: blocking sockets, a
// thread per direction, nothing but the framing), is the yardstick for what
// the kernel and the wake-ups cost any relay on this machine.
//
// The TLS path, as wireless debugging runs it: a second echo device reads
// the first ADB packet, answers STLS, requires the STLS answer, runs a TLS
// 1.3 server handshake that asks for a client certificate (it trusts the
// agent's key), sends its connect packet and then echoes inside TLS. The
// agent's /connect?...&tls=1 is measured against a client that does the
// STLS exchange and TLS itself with the agent's TLS settings and key, and
// against the same client offering the TLS library's default suite order.
#include "keys/keys.hpp"
#include "support/child.hpp"
#include "support/page.hpp"
#include "support/proc_stat.hpp"
#include "support/tls_device.hpp"
#include "tlsconnect/tlsconnect.hpp"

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
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <memory>
#include <mutex>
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
constexpr std::size_t kBulk = 128u * 1024 * 1024;  // bytes sent one way per path and turn
constexpr int kRounds = 2000;                       // 64-byte round trips per path and turn
constexpr int kIdleRelays = 100;
constexpr int kReps = 3;
// The TLS throughput ratio also from short bursts of the two paths in
// alternation, so that load elsewhere on the machine meets both alike.
constexpr std::size_t kPairBulk = 16u * 1024 * 1024;
constexpr int kPairs = 21;
constexpr const char* kWebsockify = "/usr/bin/websockify";
constexpr const char* kOrigin = "http://localhost:3000";

std::string agentBin() {
  const char* other = std::getenv("BENCH_AGENT");
  return other && *other ? other : TOVRIK_AGENT_BIN;
}

// The echo device: one io_context on a thread of its own.
class echoDevice {
 public:
  echoDevice() : acc_(io_, {asio::ip::address_v4::loopback(), 0}) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~echoDevice() {
    io_.stop();
    thread_.join();
  }
  unsigned short port() const { return acc_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, s] = co_await acc_.async_accept(kUse);
      if (ec) co_return;
      s.set_option(tcp::no_delay(true));
      asio::co_spawn(io_, echo(std::move(s)), asio::detached);
    }
  }
  static asio::awaitable<void> echo(tcp::socket s) {
    std::vector<char> buf(kChunk);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUse);
      if (ec) co_return;
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kUse);
      if (wec) co_return;
    }
  }
  asio::io_context io_;
  tcp::acceptor acc_;
  std::thread thread_;
};

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint32_t kCnxn = 0x4e584e43;

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

// The wireless-debugging echo device: waits for the host's first packet,
// answers with STLS, requires the STLS answer, runs the TLS 1.3 server
// handshake (a client certificate with the trusted key required), sends its
// own connect packet inside TLS and echoes from then on.
class tlsEchoDevice {
 public:
  explicit tlsEchoDevice(EVP_PKEY* trusted)
      : own_(testdevice::MakeKeyCert("device")),
        ctx_(testdevice::ServerContext(own_, trusted)),
        acc_(io_, {asio::ip::address_v4::loopback(), 0}) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~tlsEchoDevice() {
    io_.stop();
    thread_.join();
  }
  unsigned short port() const { return acc_.local_endpoint().port(); }
  // The suite of the last finished handshake.
  std::string lastCipher() {
    std::lock_guard lock(mu_);
    return cipher_;
  }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, s] = co_await acc_.async_accept(kUse);
      if (ec) co_return;
      s.set_option(tcp::no_delay(true));
      asio::co_spawn(io_, session(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> session(tcp::socket s) {
    std::uint8_t hdr[24];
    if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(hdr), kUse); ec) co_return;
    Bytes payload(le32(hdr + 12));
    if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(payload), kUse); ec) co_return;
    auto reply = std::make_shared<Bytes>();
    auto tls = co_await testdevice::Upgrade<tcp::socket>(std::move(s), ctx_, reply);
    if (!tls || le32(reply->data()) != testdevice::kStls) co_return;
    {
      std::lock_guard lock(mu_);
      cipher_ = SSL_get_cipher_name(tls->native_handle());
    }
    const Bytes cnxn = testdevice::Packet(kCnxn, 0x01000001, {});
    if (auto [ec, n] = co_await asio::async_write(*tls, asio::buffer(cnxn), kUse); ec) co_return;
    std::vector<char> buf(kChunk);
    for (;;) {
      auto [ec, n] = co_await tls->async_read_some(asio::buffer(buf), kUse);
      if (ec) co_return;
      auto [wec, wn] = co_await asio::async_write(*tls, asio::buffer(buf.data(), n), kUse);
      if (wec) co_return;
    }
  }
  testdevice::KeyCert own_;
  std::shared_ptr<asio::ssl::context> ctx_;
  asio::io_context io_;
  tcp::acceptor acc_;
  std::thread thread_;
  std::mutex mu_;
  std::string cipher_;
};

// A page-side connection: raw TCP (the baseline) or a WebSocket.
struct conn {
  virtual ~conn() = default;
  virtual asio::awaitable<void> send(asio::const_buffer b) = 0;
  virtual asio::awaitable<std::size_t> recv(asio::mutable_buffer b) = 0;
};

struct tcpConn final : conn {
  explicit tcpConn(tcp::socket s) : s_(std::move(s)) {}
  asio::awaitable<void> send(asio::const_buffer b) override {
    co_await asio::async_write(s_, b, kUse);
  }
  asio::awaitable<std::size_t> recv(asio::mutable_buffer b) override {
    auto [ec, n] = co_await s_.async_read_some(b, kUse);
    if (ec) throw boost::system::system_error(ec);
    co_return n;
  }
  tcp::socket s_;
};

struct wsConn final : conn {
  explicit wsConn(websocket::stream<tcp::socket> ws) : ws_(std::move(ws)) {}
  asio::awaitable<void> send(asio::const_buffer b) override {
    co_await ws_.async_write(b, asio::use_awaitable);
  }
  asio::awaitable<std::size_t> recv(asio::mutable_buffer b) override {
    co_return co_await ws_.async_read_some(b, asio::use_awaitable);
  }
  websocket::stream<tcp::socket> ws_;
};

struct tlsConn final : conn {
  tlsConn(tcp::socket s, asio::ssl::context& ctx) : s_(std::move(s), ctx) {}
  asio::awaitable<void> send(asio::const_buffer b) override {
    co_await asio::async_write(s_, b, kUse);
  }
  asio::awaitable<std::size_t> recv(asio::mutable_buffer b) override {
    auto [ec, n] = co_await s_.async_read_some(b, kUse);
    if (ec) throw boost::system::system_error(ec);
    co_return n;
  }
  asio::ssl::stream<tcp::socket> s_;
};

// The host's connect packet, which the TLS device waits for.
const Bytes& hostCnxn() {
  static const Bytes p = testdevice::Packet(kCnxn, 0x01000001, Bytes(32, 'h'));
  return p;
}

// A client doing the STLS exchange and TLS itself: connect packet out, STLS
// in, STLS answer out, TLS 1.3 handshake, the device's connect packet in.
std::unique_ptr<conn> dialTls(asio::io_context& io, unsigned short port, asio::ssl::context& ctx) {
  tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), port});
  s.set_option(tcp::no_delay(true));
  asio::write(s, asio::buffer(hostCnxn()));
  std::uint8_t stls[24];
  asio::read(s, asio::buffer(stls));
  if (le32(stls) != testdevice::kStls) throw std::runtime_error("the TLS device sent no STLS");
  const auto answer = tlsconnect::StlsPacket(le32(stls + 4));
  asio::write(s, asio::buffer(answer));
  auto c = std::make_unique<tlsConn>(std::move(s), ctx);
  c->s_.handshake(asio::ssl::stream_base::client);
  std::uint8_t cnxn[24];
  asio::read(c->s_, asio::buffer(cnxn));
  return c;
}

std::unique_ptr<conn> dialTcp(asio::io_context& io, unsigned short port) {
  tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), port});
  s.set_option(tcp::no_delay(true));
  return std::make_unique<tcpConn>(std::move(s));
}

std::unique_ptr<conn> dialWs(asio::io_context& io, unsigned short port, const std::string& target) {
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::address_v4::loopback(), port});
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& r) {
    r.set(beast::http::field::origin, kOrigin);
  }));
  ws.handshake("127.0.0.1:" + std::to_string(port), target);
  ws.binary(true);
  ws.auto_fragment(false);
  ws.read_message_max(0);
  // A 64 KiB message leaves the client in one write, as a browser sends it
  // (Beast's default cuts masked frames into 4 KiB writes).
  ws.write_buffer_bytes(kChunk + 16);
  return std::make_unique<wsConn>(std::move(ws));
}

// The page's side of a TLS relay: the host's connect packet out, the
// device's connect packet (sent inside TLS) back.
std::unique_ptr<conn> dialWsTls(asio::io_context& io, unsigned short port,
                                const std::string& target) {
  auto c = dialWs(io, port, target);
  auto& ws = static_cast<wsConn&>(*c).ws_;
  ws.write(asio::buffer(hostCnxn()));
  std::uint8_t cnxn[24];
  for (std::size_t got = 0; got < sizeof cnxn;) {
    got += ws.read_some(asio::buffer(cnxn + got, sizeof cnxn - got));
  }
  return c;
}

template <class F>
void runOn(asio::io_context& io, F makeTask) {
  std::exception_ptr failure;
  asio::co_spawn(io, makeTask(), [&](std::exception_ptr e) { failure = e; });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
}

// MB/s of `bulk` bytes sent in 64 KiB messages and read back, both at once.
double throughput(asio::io_context& io, conn& c, std::size_t bulk = kBulk) {
  double seconds = 0;
  runOn(io, [&]() -> asio::awaitable<void> {
    std::vector<char> out(kChunk, 'x');
    auto writer = [&]() -> asio::awaitable<void> {
      for (std::size_t sent = 0; sent < bulk; sent += kChunk) co_await c.send(asio::buffer(out));
    };
    const auto t0 = steady_clock::now();
    asio::co_spawn(io, writer(), asio::detached);
    std::vector<char> in(kChunk);
    for (std::size_t got = 0; got < bulk;) got += co_await c.recv(asio::buffer(in));
    seconds = duration<double>(steady_clock::now() - t0).count();
  });
  return bulk / seconds / 1e6;
}

struct rtt {
  double median = 0, p99 = 0;  // microseconds
};

rtt roundTrips(asio::io_context& io, conn& c) {
  std::vector<double> us;
  runOn(io, [&]() -> asio::awaitable<void> {
    char msg[64] = {};
    char in[256];
    for (int i = 0; i < kRounds + 200; ++i) {
      const auto t0 = steady_clock::now();
      co_await c.send(asio::buffer(msg));
      for (std::size_t got = 0; got < sizeof msg;) got += co_await c.recv(asio::buffer(in));
      if (i >= 200) us.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
    }
  });
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

unsigned short freePort() { return static_cast<unsigned short>(testsupport::FreePort()); }

// Resident memory that kIdleRelays open idle relays add to a fresh agent,
// in KiB, with the agent's resident memory before and after.
struct growth {
  long before = 0, after = 0;
};

template <class Dial>
growth idleGrowth(asio::io_context& io, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env, Dial dial) {
  const unsigned short port = freePort();
  std::vector<std::string> all = {"-port", std::to_string(port)};
  all.insert(all.end(), args.begin(), args.end());
  Child fresh(agentBin(), all, env);
  fresh.ReadLines(3, seconds(30));
  growth g;
  {
    // One relay first, so what every relay shares is already there.
    auto warm = dial(port);
    std::this_thread::sleep_for(200ms);
    g.before = testing_child::RssKiB(fresh.Pid());
    std::vector<std::unique_ptr<conn>> idle;
    for (int i = 0; i < kIdleRelays; ++i) {
      idle.push_back(dial(port));
      // One byte each way, so both directions of every relay are set up.
      runOn(io, [&]() -> asio::awaitable<void> {
        char b[8] = {1};
        co_await idle.back()->send(asio::buffer(b, 1));
        co_await idle.back()->recv(asio::buffer(b));
      });
    }
    std::this_thread::sleep_for(300ms);
    g.after = testing_child::RssKiB(fresh.Pid());
  }
  fresh.Signal(SIGINT);
  fresh.Wait(seconds(10));
  return g;
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  if (!fs::exists(kWebsockify)) {
    std::fprintf(stderr, "%s is missing (Debian package websockify)\n", kWebsockify);
    return 1;
  }
  const fs::path home = fs::temp_directory_path() / ("bench_relay_" + std::to_string(getpid()));
  fs::create_directories(home);
  const std::map<std::string, std::string> env = {{"HOME", home.string()},
                                                   {"TOVRIK_BRIDGE_ORIGINS", "<unset>"}};
  // The agent's key, made here so the TLS device can trust it and the
  // direct TLS client can present it.
  const std::string keyPath = (home / "agent-key.pem").string();
  auto identity = keys::LoadOrCreate(keyPath);
  if (!identity) {
    std::fprintf(stderr, "agent key: %s\n", identity.error().Text().c_str());
    return 1;
  }
  const std::vector<std::string> keyArgs = {"-key", keyPath};
  auto tlsClient = tlsconnect::ClientContext(**identity);
  auto tlsClientDefault = tlsconnect::ClientContext(**identity);
  if (!tlsClient || !tlsClientDefault) {
    std::fprintf(stderr, "tls client: %s\n", tlsClient.error().Text().c_str());
    return 1;
  }
  // The TLS library's own default order of TLS 1.3 suites.
  SSL_CTX_set_ciphersuites((*tlsClientDefault)->native_handle(),
                           "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:"
                           "TLS_AES_128_GCM_SHA256");

  echoDevice device;
  tlsEchoDevice tlsDevice((*identity)->Key.get());
  const std::string relayTarget =
      "/connect?host=127.0.0.1&port=" + std::to_string(device.port());
  const std::string tlsTarget =
      "/connect?host=127.0.0.1&port=" + std::to_string(tlsDevice.port()) + "&tls=1";

  const unsigned short agentPort = freePort();
  Child agent(agentBin(), {"-port", std::to_string(agentPort), "-key", keyPath}, env);
  if (agent.ReadLines(3, seconds(60)).find("Ctrl+C") == std::string::npos) {
    std::fprintf(stderr, "agent did not start: %s\n", agent.Stderr().c_str());
    return 1;
  }
  const unsigned short wsfyPort = freePort();
  Child wsfy(kWebsockify,
             {"127.0.0.1:" + std::to_string(wsfyPort), "127.0.0.1:" + std::to_string(device.port())},
             env);
  if (!testsupport::WaitListening(wsfyPort, seconds(10))) {
    std::fprintf(stderr, "websockify did not start\n");
    return 1;
  }
  const unsigned short floorPort = freePort();
  Child floorRelay(FLOOR_RELAY_BIN, {std::to_string(floorPort), std::to_string(device.port())},
                   env);
  if (!testsupport::WaitListening(floorPort, seconds(10))) {
    std::fprintf(stderr, "floor relay did not start\n");
    return 1;
  }

  asio::io_context io;
  struct path {
    const char* name;
    std::unique_ptr<conn> c;
    int relayPid = 0;  // the relaying process, if any
    std::string cipher = "";  // the suite the TLS device picked
    double mbps = 0;
    std::vector<double> turns;  // MB/s of each turn
    rtt r;
    double cpu = 0;  // relay CPU seconds over all bulk runs
  } paths[] = {
      {"direct TCP", dialTcp(io, device.port())},
      {"agent", dialWs(io, agentPort, relayTarget), agent.Pid()},
      {"websockify", dialWs(io, wsfyPort, "/"), wsfy.Pid()},
      {"floor relay", dialWs(io, floorPort, "/"), floorRelay.Pid()},
      {"direct TLS", dialTls(io, tlsDevice.port(), **tlsClient), 0, tlsDevice.lastCipher()},
      {"agent tls=1", dialWsTls(io, agentPort, tlsTarget), agent.Pid(), tlsDevice.lastCipher()},
      {"direct TLS, library order", dialTls(io, tlsDevice.port(), **tlsClientDefault), 0,
       tlsDevice.lastCipher()},
  };
  // Paths take turns, three times, so a burst of load elsewhere on the
  // machine does not land on one path only; each keeps its best run.
  for (int rep = 0; rep < kReps; ++rep) {
    for (auto& p : paths) {
      const rtt r = roundTrips(io, *p.c);
      if (rep == 0 || r.median < p.r.median) p.r = r;
      const double cpu0 = p.relayPid ? testsupport::TreeCpuSeconds(p.relayPid) : 0;
      p.turns.push_back(throughput(io, *p.c));
      p.mbps = std::max(p.mbps, p.turns.back());
      if (p.relayPid) p.cpu += testsupport::TreeCpuSeconds(p.relayPid) - cpu0;
    }
  }
  const path &direct = paths[0], &ours = paths[1], &theirs = paths[2], &floor = paths[3];
  const path &tlsDirect = paths[4], &tlsOurs = paths[5], &tlsLibrary = paths[6];
  std::vector<double> pairRatios;
  for (int i = 0; i < kPairs; ++i) {
    // Either path goes first in turn.
    double d = 0, o = 0;
    if (i % 2 == 0) d = throughput(io, *tlsDirect.c, kPairBulk);
    o = throughput(io, *tlsOurs.c, kPairBulk);
    if (i % 2 == 1) d = throughput(io, *tlsDirect.c, kPairBulk);
    pairRatios.push_back(o / d);
  }
  std::sort(pairRatios.begin(), pairRatios.end());

  std::printf("bulk page -> device -> page, %zu MiB in 64 KiB messages (best of %d turns):\n",
              kBulk >> 20, kReps);
  for (const auto& p : paths) std::printf("  %-26s %8.1f MB/s\n", p.name, p.mbps);
  std::printf("  agent / websockify: %.2fx (goal >= 3x)\n", ours.mbps / theirs.mbps);
  std::printf("  agent / direct:     %.0f%% (goal >= 30%%)\n", 100 * ours.mbps / direct.mbps);
  std::printf("  floor relay / websockify: %.2fx (for reference)\n", floor.mbps / theirs.mbps);
  std::printf("  agent tls=1 / direct TLS: %.2f (goal >= 0.6); turn by turn:", 
              tlsOurs.mbps / tlsDirect.mbps);
  for (int rep = 0; rep < kReps; ++rep) {
    std::printf(" %.2f", tlsOurs.turns[rep] / tlsDirect.turns[rep]);
  }
  std::printf("\n  agent tls=1 / direct TLS, %d alternating pairs of %zu MiB bursts: median %.2f "
              "(goal >= 0.6), range %.2f-%.2f, middle half %.2f-%.2f\n",
              kPairs, kPairBulk >> 20, pairRatios[kPairs / 2], pairRatios.front(),
              pairRatios.back(), pairRatios[kPairs / 4], pairRatios[kPairs - 1 - kPairs / 4]);
  std::printf("  suites the TLS device picked: direct TLS %s, agent tls=1 %s, library order %s\n",
              tlsDirect.cipher.c_str(), tlsOurs.cipher.c_str(), tlsLibrary.cipher.c_str());
  std::printf("  direct TLS / direct TLS in the library's order: %.2f (for reference)\n",
              tlsDirect.mbps / tlsLibrary.mbps);
  // Both directions of every byte pass the relay: 2 * kBulk per run.
  const double mib = 2.0 * kBulk * kReps / (1 << 20);
  std::printf("  relay CPU per MiB relayed: agent %.0f us, websockify %.0f us (%.2fx the agent's), "
              "floor relay %.0f us\n",
              1e6 * ours.cpu / mib, 1e6 * theirs.cpu / mib, theirs.cpu / ours.cpu,
              1e6 * floor.cpu / mib);
  std::printf("  relay CPU per MiB relayed: agent tls=1 %.0f us (%.2fx the plain relay's)\n",
              1e6 * tlsOurs.cpu / mib, tlsOurs.cpu / ours.cpu);

  std::printf("round trip of 64-byte messages, %d runs (best of %d turns):\n", kRounds, kReps);
  for (const auto& p : paths) {
    std::printf("  %-26s median %7.1f us, p99 %7.1f us\n", p.name, p.r.median, p.r.p99);
  }
  const double addedOurs = ours.r.median - direct.r.median;
  const double addedTheirs = theirs.r.median - direct.r.median;
  const double addedFloor = floor.r.median - direct.r.median;
  std::printf("  added median: agent %.1f us, websockify %.1f us; ratio %.2f (goal <= 0.33)\n",
              addedOurs, addedTheirs, addedOurs / addedTheirs);
  std::printf("  added median of the floor relay: %.1f us; ratio to websockify %.2f "
              "(for reference)\n",
              addedFloor, addedFloor / addedTheirs);
  std::printf("  added median of agent tls=1 over direct TLS: %.1f us (plain: %.1f us); "
              "round trip agent tls=1 / direct TLS: ratio %.2f\n",
              tlsOurs.r.median - tlsDirect.r.median, addedOurs, tlsOurs.r.median / tlsDirect.r.median);

  // Memory on fresh agents, so the heap of the bulk runs does not hide it.
  const growth plain =
      idleGrowth(io, keyArgs, env, [&](unsigned short port) { return dialWs(io, port, relayTarget); });
  // The baseline is the same agent's idle memory before the relays.
  std::printf("%d open idle relays: agent resident memory %.1f -> %.1f MiB, +%.2f MiB "
              "(%.0f KiB each; goal <= 20 MiB); ratio to idle %.2f\n",
              kIdleRelays, plain.before / 1024.0, plain.after / 1024.0,
              (plain.after - plain.before) / 1024.0, double(plain.after - plain.before) / kIdleRelays,
              double(plain.after) / plain.before);
  const growth tls =
      idleGrowth(io, keyArgs, env, [&](unsigned short port) { return dialWsTls(io, port, tlsTarget); });
  std::printf("%d open idle TLS relays: agent resident memory %.1f -> %.1f MiB, +%.2f MiB "
              "(%.0f KiB each; goal <= 5 MiB); ratio to idle %.2f\n",
              kIdleRelays, tls.before / 1024.0, tls.after / 1024.0,
              (tls.after - tls.before) / 1024.0, double(tls.after - tls.before) / kIdleRelays,
              double(tls.after) / tls.before);
  for (Child* c : {&agent, &wsfy, &floorRelay}) {
    c->Signal(SIGINT);
    c->Wait(seconds(10));
  }
  fs::remove_all(home);
  return 0;
}
