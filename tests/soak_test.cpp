// Soak: the built agent binary under hundreds of relays that end in every
// way, pairings that fail at every step and pages that vanish in the middle
// of a request. Afterwards its open descriptors must be back at the level of
// a warm-up round, its resident memory close to it, and it must exit cleanly
// (status 0, nothing on standard error: a sanitizer's leak or race report
// fails the test).
//
// Everything talks over loopback: the agent on 127.0.0.1, an echo device and
// a pairing device on 127.0.0.1 in this process. /scan and /discover are
// never called: they reach the machine's real networks.
#include "support/child.hpp"
#include "support/fake_device.hpp"
#include "support/page.hpp"
#include "support/system.hpp"
#include "support/tls_device.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <regex>

#include <atomic>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using pairing::testing::Fault;
using testing_child::Child;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr const char* kOrigin = "https://soak.test";

// --- the agent process ----------------------------------------------------

// --- devices, on a thread of their own ------------------------------------

// An ADB-ish echo device: echoes every read back, except that a read of
// exactly "close-now" makes it close the connection first. Counts the
// connections it holds, so the test can see that the agent closed them all.
struct echoDevice {
  std::shared_ptr<tcp::acceptor> acc;
  std::shared_ptr<std::atomic<int>> open = std::make_shared<std::atomic<int>>(0);

  static asio::awaitable<void> serve(tcp::socket s, std::shared_ptr<std::atomic<int>> open) {
    ++*open;
    std::vector<char> buf(128 * 1024);
    for (;;) {
      auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), kUse);
      if (rec) break;
      if (std::string_view(buf.data(), n) == "close-now") break;
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kUse);
      if (wec) break;
    }
    boost::system::error_code ignored;
    s.close(ignored);
    --*open;
  }
  static asio::awaitable<void> accept(std::shared_ptr<tcp::acceptor> acc,
                                      std::shared_ptr<std::atomic<int>> open) {
    for (;;) {
      auto [ec, s] = co_await acc->async_accept(kUse);
      if (ec) co_return;
      asio::co_spawn(acc->get_executor(), serve(std::move(s), open), asio::detached);
    }
  }
};

class devices {
 public:
  devices()
      : work_(asio::make_work_guard(io_)),
        pair_(io_.get_executor(), pairing::testing::DeviceConfig{}) {
    echo_.acc = std::make_shared<tcp::acceptor>(
        io_, tcp::endpoint{asio::ip::address_v4::loopback(), 0});
    asio::co_spawn(io_, echoDevice::accept(echo_.acc, echo_.open), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~devices() {
    asio::post(io_, [this] { echo_.acc->close(); });
    work_.reset();
    io_.stop();
    thread_.join();
  }
  int echoPort() const { return echo_.acc->local_endpoint().port(); }
  int echoOpen() const { return echo_.open->load(); }
  int pairPort() const { return pair_.Port(); }

  // The pairing device's settings and counters live on the device thread.
  void setPairing(std::string code, Fault fault, std::chrono::milliseconds delay) {
    onThread([&] {
      auto& c = pair_.Config();
      c.code = code;
      c.fault = fault;
      c.delay = delay;
    });
  }
  int pairingActive() {
    int n = 0;
    onThread([&] { n = pair_.Stats().active; });
    return n;
  }

 private:
  template <class F>
  void onThread(F f) {
    std::promise<void> done;
    asio::post(io_, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  echoDevice echo_;
  pairing::testing::FakeDevice pair_;
  std::thread thread_;
};

// --- the page: blocking clients on the test's thread ----------------------

tcp::endpoint agentAt(int port) {
  return {asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)};
}

using testsupport::Page;

std::unique_ptr<Page> openRelay(asio::io_context& io, int agentPort, const std::string& query) {
  return testsupport::OpenRelay(io, agentPort, kOrigin, query);
}

std::string payload(int relay, int msg) {
  const std::size_t sizes[] = {1, 700, 70000};  // the last one spans two device reads
  std::string s(sizes[(relay + msg) % 3], '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (relay * 7 + msg + i) % 26);
  return s;
}

// How a relay ends.
enum class End { kPageClose, kPageDrop, kDeviceFirst, kHalfFrame, kTlsPlain, kTlsStls, kCount };

struct relayCheck {
  int relays = 0;
  int failures = 0;
};

// Opens a batch of relays at once, echoes a few messages on each, then ends
// each one in its own way.
void relayBatch(int agentPort, int echoPort, int batch, int first, relayCheck& out) {
  asio::io_context io;
  struct open {
    std::unique_ptr<Page> ws;
    End end;
  };
  std::vector<open> pages;
  for (int i = 0; i < batch; ++i) {
    const End end = static_cast<End>((first + i) % static_cast<int>(End::kCount));
    const bool tls = end == End::kTlsPlain || end == End::kTlsStls;
    std::string q = "host=127.0.0.1&port=" + std::to_string(echoPort) + (tls ? "&tls=1" : "");
    pages.push_back({openRelay(io, agentPort, q), end});
  }
  for (int i = 0; i < batch; ++i) {
    Page& ws = *pages[i].ws;
    const End end = pages[i].end;
    SCOPED_TRACE("relay " + std::to_string(first + i) + " end " + std::to_string(int(end)));
    if (end == End::kTlsStls) {
      // The echo device "asks" for TLS by echoing the page's STLS: the agent
      // answers and starts a handshake, and gets its own STLS and ClientHello
      // back: no alert, so the upgrade fails with "protocol".
      ws.write(asio::buffer(testdevice::PacketText(0x534C5453)));
      const int code = testsupport::ReadClose(ws).code;
      EXPECT_EQ(code, 4003);
      out.failures += code != 4003;
      ++out.relays;
      continue;
    }
    if (end == End::kTlsPlain) {
      // A first packet that is not STLS reaches the page unchanged; the
      // connection then stays in the clear.
      const std::string cnxn = testdevice::PacketText(0x4e584e43);
      ws.write(asio::buffer(cnxn));
      EXPECT_EQ(testsupport::ReadBytes(ws, cnxn.size()), cnxn);
    }
    for (int m = 0; m < 3; ++m) {
      const std::string p = payload(first + i, m);
      ws.write(asio::buffer(p));
      const std::string back = testsupport::ReadBytes(ws, p.size());
      EXPECT_EQ(back.size(), p.size());
      out.failures += back != p;
    }
    ++out.relays;
  }
  for (auto& [wsp, end] : pages) {
    Page& ws = *wsp;
    boost::system::error_code ec;
    switch (end) {
      case End::kPageClose:
      case End::kTlsPlain:
        ws.close(websocket::close_code::normal, ec);
        EXPECT_FALSE(ec) << ec.message();
        break;
      case End::kPageDrop:
        ws.next_layer().close(ec);
        break;
      case End::kDeviceFirst: {
        const std::string bye = "close-now";
        ws.write(asio::buffer(bye));
        const int code = testsupport::ReadClose(ws).code;
        EXPECT_EQ(code, 1000);
        out.failures += code != 1000;
        break;
      }
      case End::kHalfFrame: {
        // A masked binary frame announcing 100 bytes, of which 10 arrive.
        const unsigned char frame[] = {0x82, 0x80 | 100, 1, 2, 3, 4, 'h', 'a', 'l', 'f',
                                       ' ', 'f', 'r', 'a', 'm', 'e'};
        asio::write(ws.next_layer(), asio::buffer(frame), ec);
        ws.next_layer().close(ec);
        break;
      }
      case End::kTlsStls:
      case End::kCount:
        break;
    }
  }
}

// A relay whose device refuses the connection: 4004 "refused".
int refusedRelay(int agentPort, int closedPort) {
  asio::io_context io;
  auto ws = openRelay(io, agentPort, "host=127.0.0.1&port=" + std::to_string(closedPort));
  return testsupport::ReadClose(*ws).code;
}

// POST /pair; with `vanishAfter`, the page closes its connection that long
// after sending and no reply is read.
std::optional<std::string> postPair(int agentPort, const std::string& body,
                                    std::optional<std::chrono::milliseconds> vanishAfter = {}) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(agentAt(agentPort));
  http::request<http::string_body> req(http::verb::post, "/pair", 11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(agentPort));
  req.set(http::field::origin, kOrigin);
  req.set(http::field::content_type, "application/json");
  req.body() = body;
  req.prepare_payload();
  http::write(s, req);
  if (vanishAfter) {
    std::this_thread::sleep_for(*vanishAfter);
    return std::nullopt;
  }
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  boost::system::error_code ec;
  http::read(s, buf, res, ec);
  if (ec) return "read: " + ec.message();
  return res.body();
}

std::string pairBody(int port, const std::string& code) {
  return R"({"host":"127.0.0.1","port":)" + std::to_string(port) + R"(,"code":")" + code + "\"}";
}

// Raw bytes to the agent, then the connection is dropped.
void sendAndDrop(int agentPort, const std::string& bytes) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(agentAt(agentPort));
  asio::write(s, asio::buffer(bytes));
}

struct pairStep {
  Fault fault;
  std::chrono::milliseconds delay;
  bool vanish;  // the device would stall: the page goes away instead
  bool ok;      // expected outcome when the page stays
};

// Every fault of the pairing device in turn. A device that stalls before or
// during the TLS handshake is cut short by the page going away (the agent
// must then drop the pairing and its lock). The two stalls after the
// handshake are left out: there a vanished page does not end the pairing,
// which holds the pairing lock until its 20 s session limit.
const pairStep kPairSteps[] = {
    {Fault::kNone, 0ms, false, true},
    {Fault::kHandshakeOnly, 0ms, false, false},
    {Fault::kCloseOnAccept, 0ms, false, false},
    {Fault::kSilent, 0ms, true, false},
    {Fault::kDelayHandshake, 30ms, false, true},
    {Fault::kCloseAfterHandshake, 0ms, false, false},
    {Fault::kDelaySpake2, 30ms, false, true},
    {Fault::kBadVersion, 0ms, false, false},
    {Fault::kWrongType, 0ms, false, false},
    {Fault::kZeroLength, 0ms, false, false},
    {Fault::kOversize, 0ms, false, false},
    {Fault::kShortMsg, 0ms, false, false},
    {Fault::kNotAPoint, 0ms, false, false},
    {Fault::kIdentityMsg, 0ms, false, false},
    {Fault::kTruncatedMsg, 0ms, false, false},
    {Fault::kCloseAfterSealed, 0ms, false, false},
    {Fault::kGarbledBlock, 0ms, false, false},
};
constexpr int kPairStepCount = sizeof kPairSteps / sizeof kPairSteps[0];

struct pairCheck {
  int pairings = 0;
  int succeeded = 0;
  int failures = 0;
};

void pairingStep(int agentPort, devices& dev, int n, pairCheck& out) {
  const pairStep& step = kPairSteps[n % kPairStepCount];
  SCOPED_TRACE("pairing step " + std::to_string(n % kPairStepCount));
  dev.setPairing("123456", step.fault, step.delay);
  ++out.pairings;
  if (step.vanish) {
    postPair(agentPort, pairBody(dev.pairPort(), "123456"), 150ms);
    return;
  }
  const auto reply = postPair(agentPort, pairBody(dev.pairPort(), "123456"));
  const std::string want = step.ok ? R"({"deviceName":"Pixel 7","ok":true})" "\n" : "";
  if (step.ok) {
    EXPECT_EQ(reply, want);
    out.failures += reply != want;
    out.succeeded += reply == want;
  } else {
    const bool failed = reply && reply->find(R"("ok":false)") != std::string::npos &&
                        reply->find("bad-request") == std::string::npos;
    EXPECT_TRUE(failed) << reply.value_or("<none>");
    out.failures += !failed;
  }
}

// A round: a batch of relays, some pairings, and pages that vanish.
void round(int agentPort, devices& dev, int closedPort, int r, int batch, int pairs,
           relayCheck& relays, pairCheck& pairsDone) {
  relayBatch(agentPort, dev.echoPort(), batch, r * batch, relays);
  EXPECT_EQ(refusedRelay(agentPort, closedPort), 4004);
  ++relays.relays;

  for (int i = 0; i < pairs; ++i) pairingStep(agentPort, dev, r * pairs + i, pairsDone);
  // A wrong code and a device that is not there.
  dev.setPairing("654321", Fault::kNone, 0ms);
  EXPECT_EQ(postPair(agentPort, pairBody(dev.pairPort(), "123456")),
            R"({"error":"wrong-code","ok":false})" "\n");
  EXPECT_EQ(postPair(agentPort, pairBody(closedPort, "123456")),
            R"({"error":"unreachable","ok":false})" "\n");
  pairsDone.pairings += 2;

  // Pages that vanish mid-request.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(agentPort) + "\r\n";
  const std::string origin = std::string("Origin: ") + kOrigin + "\r\n";
  sendAndDrop(agentPort, "GET /health HTTP/1.1\r\nHo");
  sendAndDrop(agentPort, "POST /pair HTTP/1.1\r\n" + host + origin +
                             "Content-Length: 60\r\n\r\n{\"host\":\"127.");
  sendAndDrop(agentPort, "GET /connect?host=127.0.0.1&port=" + std::to_string(dev.echoPort()) +
                             " HTTP/1.1\r\n" + host + origin + "Upgrade: websocket\r\n");
}

// --- the test --------------------------------------------------------------

TEST(SoakTest, AgentReturnsToBaseline) {
  const fs::path home = fs::temp_directory_path() / ("soak_" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  const int port = testsupport::FreePort();
  const int closedPort = testsupport::FreePort();  // nothing listens there
  devices dev;

  // A small quarantine, so freed memory is reused and RSS shows real growth;
  // each thread's own quarantine small too (1 MiB by default, on every
  // worker thread), since it fills over the rounds and reads as growth; leak
  // detection stays on, so a leak at exit fails the exit status.
  Child agent(TOVRIK_AGENT_BIN, {"-port", std::to_string(port), "-origin", kOrigin},
              {{"HOME", home.string()},
               {"TOVRIK_BRIDGE_ORIGINS", "<unset>"},
               {"ASAN_OPTIONS",
                "quarantine_size_mb=4:thread_local_quarantine_size_kb=64:allocator_release_to_os_interval_ms=0:detect_leaks=1"}});
  ASSERT_NE(agent.ReadLines(3, 60s).find("Ctrl+C to stop"), std::string::npos)
      << agent.Stderr();
  const int pid = agent.Pid();

  // If the agent hangs, blocking page calls would wait for ever: past this
  // point the watchdog kills it, which ends them all.
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    const auto until = Clock::now() + 100s;
    while (!finished && Clock::now() < until) std::this_thread::sleep_for(50ms);
    if (!finished) kill(pid, SIGKILL);
  });
  struct joiner {
    std::atomic<bool>& f;
    std::thread& t;
    ~joiner() {
      f = true;
      t.join();
    }
  } joinWatchdog{finished, watchdog};

  constexpr int kBatch = 30;
  constexpr int kPairsPerRound = 7;
  constexpr int kRounds = 10;
  relayCheck relays;
  pairCheck pairs;

  // Settles: waits (bounded) until the agent holds no more descriptors than
  // `target` and both devices have seen every connection closed.
  auto settle = [&](int target) {
    const auto until = Clock::now() + 5s;
    int fds = testsupport::OpenFds(pid);
    while ((fds > target || dev.echoOpen() != 0 || dev.pairingActive() != 0) &&
           Clock::now() < until) {
      std::this_thread::sleep_for(20ms);
      fds = testsupport::OpenFds(pid);
    }
    return fds;
  };

  struct dumpOnFailure {
    Child& agent;
    ~dumpOnFailure() {
      if (::testing::Test::HasFailure()) {
        agent.Signal(SIGINT);
        agent.Wait(10s);
        std::fprintf(stderr, "agent stderr:\n%s\n", agent.Stderr().c_str());
      }
    }
  } dump{agent};
  const auto start = Clock::now();
  round(port, dev, closedPort, 0, kBatch, kPairStepCount, relays, pairs);  // warm-up
  const int baseFds = settle(INT_MAX);  // only waits for the devices
  std::this_thread::sleep_for(200ms);
  const int baseFdsNow = testsupport::OpenFds(pid);
  const long baseRss = testing_child::RssKiB(pid);

  for (int r = 1; r <= kRounds && !HasFailure(); ++r) {
    round(port, dev, closedPort, r, kBatch, kPairsPerRound, relays, pairs);
  }
  const int finalFds = settle(baseFdsNow);
  const long finalRss = testing_child::RssKiB(pid);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();

  std::printf(
      "soak: %d relays (%d per batch), %d pairings (%d succeeded), %d rounds + warm-up, %.1f s\n"
      "soak: descriptors %d at baseline (%d right after warm-up), %d after the soak\n"
      "soak: VmRSS %ld KiB at baseline, %ld KiB after the soak (%+ld KiB)\n",
      relays.relays, kBatch, pairs.pairings, pairs.succeeded, kRounds, secs, baseFdsNow, baseFds,
      finalFds, baseRss, finalRss, finalRss - baseRss);
  EXPECT_EQ(relays.failures, 0);
  EXPECT_EQ(pairs.failures, 0);
  EXPECT_EQ(finalFds, baseFdsNow);
  EXPECT_EQ(dev.echoOpen(), 0) << "device connections the agent left open";
  EXPECT_EQ(dev.pairingActive(), 0) << "pairing connections the agent left open";
  // Growth allowed over the warm-up round. Measured here (ASan, 4 MiB
  // quarantine): the agent sits at about 123 MiB and ends the soak within
  // +-1.5 MiB of its baseline, since the warm-up round already touched
  // every path. 8 MiB is far above that noise, yet a relay that kept just its
  // 64 KiB read buffer would add 300 x 64 KiB = 19 MiB, and a pairing that
  // kept 100 KiB (its TLS session and buffers) would add 9 MiB: memory that is
  // still reachable, which LeakSanitizer at exit would not report.
  constexpr long kRssSlackKiB = 8 * 1024;
  EXPECT_LE(finalRss - baseRss, kRssSlackKiB);

  agent.Signal(SIGINT);
  EXPECT_EQ(agent.Wait(20s), 0);
  // Nothing but the start-up warning of an agent run as root.
  EXPECT_EQ(std::regex_replace(agent.Stderr(), std::regex(".*\\[WARN\\] agent: this agent runs as root.*\n"), ""), "");
  fs::remove_all(home);
}

}  // namespace
