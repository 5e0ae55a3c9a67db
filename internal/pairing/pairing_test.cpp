#include "pairing/pairing.hpp"
#include "support/fake_device.hpp"
#include "support/run.hpp"
#include "support/system.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <list>
#include <optional>

namespace pairing {
namespace {

using namespace std::chrono_literals;
using testing::DeviceConfig;
using testing::FakeDevice;
using testing::Fault;
using tcp = asio::ip::tcp;
using clock = std::chrono::steady_clock;

const std::string kKeyText = std::string("QAAAAB3dGVzdA== tovrik@test") + '\0';

class PairTest : public ::testing::Test {
 protected:
  PairTest() {
    const auto& cred = testing::AgentCredential();
    auto tls = NewClientTLS(cred.cert.get(), cred.key.get());
    EXPECT_TRUE(tls);
    tls_ = *tls;
    opts_.ConnectTimeout = 300ms;
    opts_.SessionTimeout = 1s;
  }

  // Runs one pairing to its end (at most 10 s), optionally cancelling the
  // awaiting coroutine after `cancelAfter`.
  common::Result<PairResult> pair(std::string host, int port, std::string code,
                                  std::optional<clock::duration> cancelAfter = std::nullopt,
                                  std::string keyText = kKeyText) {
    asio::steady_timer canceller(io_);
    if (cancelAfter) {
      canceller.expires_after(*cancelAfter);
      canceller.async_wait([&](boost::system::error_code ec) {
        if (!ec) stop_.emit(asio::cancellation_type::terminal);
      });
    }
    auto out = testsupport::RunTask(
        io_, Pair(std::move(host), port, std::move(code), tls_, std::move(keyText), opts_), 10s,
        &stop_);
    canceller.cancel();
    if (!out) throw std::runtime_error("pairing did not finish");
    return std::move(*out);
  }

  // Waits until the device has closed `n` connections.
  void waitDevice(FakeDevice& dev, int n) {
    testsupport::RunUntil(io_, [&] { return dev.Stats().sessionsEnded >= n; });
    EXPECT_EQ(dev.Stats().sessionsEnded, n);
  }

  asio::io_context io_;
  std::shared_ptr<asio::ssl::context> tls_;
  Options opts_;
  asio::cancellation_signal stop_;  // cancels the pairing that pair() runs
};

Err kindOf(const common::Result<PairResult>& r) {
  EXPECT_FALSE(r);
  if (r) return Err{};
  EXPECT_EQ(&r.error().kind.category(), &ErrCategory());
  EXPECT_TRUE(r.error().text.empty());  // the bare kind, never wrapped
  return static_cast<Err>(r.error().kind.value());
}

TEST_F(PairTest, PairsAndGetsDeviceName) {
  FakeDevice dev(io_.get_executor(), DeviceConfig{});
  const int fds = testsupport::OpenFds();
  auto r = pair("127.0.0.1", dev.Port(), "123456");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->PeerName, "Pixel 7");
  waitDevice(dev, 1);
  EXPECT_EQ(testsupport::OpenFds(), fds);

  const auto& st = dev.Stats();
  EXPECT_EQ(st.pairedBlocks, 1);
  EXPECT_TRUE(st.sawClientCert);
  EXPECT_FALSE(st.sawServerName);
  EXPECT_EQ(st.lastBlockType, 0);
  EXPECT_EQ(st.lastBlockSize, 8192u);
  EXPECT_EQ(st.lastKeyText, kKeyText.substr(0, kKeyText.size() - 1));
}

// Every way a device can fail the agent, each on a fresh device; the
// connection is closed afterwards (the descriptor count is back where it
// was once the device has hung up too).
TEST_F(PairTest, DeviceFaults) {
  const struct {
    const char* name;
    Fault fault;
    Err want;
    std::function<void(DeviceConfig&)> tweak;
  } kCases[] = {
      {"wrong code", Fault::kNone, ErrWrongCode, [](DeviceConfig& c) { c.code = "654321"; }},
      {"closes on accept", Fault::kCloseOnAccept, ErrProtocol, nullptr},
      {"TLS 1.2 only", Fault::kNone, ErrProtocol, [](DeviceConfig& c) { c.tls12Only = true; }},
      {"never answers", Fault::kSilent, ErrTimeout, nullptr},
      {"closes after handshake", Fault::kCloseAfterHandshake, ErrProtocol, nullptr},
      {"stalls after handshake", Fault::kStallAfterHandshake, ErrTimeout, nullptr},
      {"header version 2", Fault::kBadVersion, ErrProtocol, nullptr},
      {"wrong packet type", Fault::kWrongType, ErrProtocol, nullptr},
      {"zero length", Fault::kZeroLength, ErrProtocol, nullptr},
      {"over 16384", Fault::kOversize, ErrProtocol, nullptr},
      {"31-byte message", Fault::kShortMsg, ErrProtocol, nullptr},
      {"not a point", Fault::kNotAPoint, ErrProtocol, nullptr},
      {"truncated message", Fault::kTruncatedMsg, ErrProtocol, nullptr},
      // The identity is a valid message; the keys then differ and the device
      // refuses the agent's block.
      {"small-order message", Fault::kIdentityMsg, ErrWrongCode, nullptr},
      {"closes after sealed block", Fault::kCloseAfterSealed, ErrWrongCode, nullptr},
      {"stalls after sealed block", Fault::kStallAfterSealed, ErrTimeout, nullptr},
      {"garbled block", Fault::kGarbledBlock, ErrWrongCode, nullptr},
      {"block of 8191", Fault::kNone, ErrWrongCode, [](DeviceConfig& c) { c.blockSize = 8191; }},
      {"block of 8193", Fault::kNone, ErrWrongCode, [](DeviceConfig& c) { c.blockSize = 8193; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    DeviceConfig cfg;
    cfg.fault = c.fault;
    if (c.tweak) c.tweak(cfg);
    FakeDevice dev(io_.get_executor(), cfg);
    const int fds = testsupport::OpenFds();
    const auto start = clock::now();
    auto r = pair("127.0.0.1", dev.Port(), "123456");
    EXPECT_EQ(kindOf(r), c.want);
    if (c.want == ErrTimeout) {
      EXPECT_GE(clock::now() - start, opts_.SessionTimeout);
    } else {
      EXPECT_LT(clock::now() - start, opts_.SessionTimeout);
    }
    waitDevice(dev, 1);
    EXPECT_EQ(testsupport::OpenFds(), fds);
  }
}

TEST_F(PairTest, DeviceBlocks) {
  const struct {
    const char* name;
    std::uint8_t type;
    std::string devName;
    std::string want;
  } kCases[] = {
      {"name", 1, "Pixel 7", "Pixel 7"},
      {"type 0: no name", 0, "Pixel 7", ""},
      {"name without NUL", 1, std::string(8191, 'n'), std::string(8191, 'n')},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    DeviceConfig cfg;
    cfg.blockType = c.type;
    cfg.name = c.devName;
    FakeDevice dev(io_.get_executor(), cfg);
    auto r = pair("127.0.0.1", dev.Port(), "123456");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->PeerName, c.want);
  }
}

TEST_F(PairTest, UnusualInputsAreNotRefused) {
  // An empty code: the password is the exported bytes alone.
  {
    DeviceConfig cfg;
    cfg.code = "";
    FakeDevice dev(io_.get_executor(), cfg);
    EXPECT_TRUE(pair("127.0.0.1", dev.Port(), ""));
  }
  // A key text longer than the block is cut to 8191 bytes.
  {
    FakeDevice dev(io_.get_executor(), DeviceConfig{});
    EXPECT_TRUE(pair("127.0.0.1", dev.Port(), "123456", std::nullopt, std::string(9000, 'k')));
    EXPECT_EQ(dev.Stats().lastKeyText, std::string(8191, 'k'));
  }
}

TEST_F(PairTest, IPv6Literal) {
  boost::system::error_code ec;
  tcp::acceptor probe(io_);
  probe.open(tcp::v6(), ec);
  if (!ec) probe.bind({asio::ip::address_v6::loopback(), 0}, ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback here";
  probe.close();
  FakeDevice dev(io_.get_executor(), DeviceConfig{}, asio::ip::address_v6::loopback());
  auto r = pair("::1", dev.Port(), "123456");
  EXPECT_TRUE(r) << r.error().Text();
}

TEST_F(PairTest, NothingListening) {
  // Windows reports a refused connect only after sending its SYN again
  // (about 2 s); Linux and Wine at once. This limit holds for both.
  opts_.ConnectTimeout = 5s;
  tcp::acceptor acc(io_, {asio::ip::address_v4::loopback(), 0});
  const int port = acc.local_endpoint().port();
  acc.close();
  EXPECT_EQ(kindOf(pair("127.0.0.1", port, "123456")), ErrUnreachable);
}

// A listener whose accept queue is full: the kernel drops further SYNs, so
// a connect hangs.
class FullBacklog {
 public:
  explicit FullBacklog(asio::io_context& io) : acc_(io) {
    acc_.open(tcp::v4());
    acc_.bind({asio::ip::address_v4::loopback(), 0});
    acc_.listen(0);
    // Connects that are never accepted; the ones past the queue's size hang
    // until the sockets are closed.
    for (int i = 0; i < 4; ++i) {
      auto& s = fill_.emplace_back(io);
      s.async_connect(acc_.local_endpoint(), [](boost::system::error_code) {});
    }
    for (int i = 0; i < 20; ++i) io.run_one_for(std::chrono::milliseconds(5));
  }
  int Port() const { return acc_.local_endpoint().port(); }

 private:
  tcp::acceptor acc_;
  std::list<tcp::socket> fill_;
};

TEST_F(PairTest, ConnectLimits) {
  FullBacklog full(io_);
  // The connect limit.
  auto start = clock::now();
  EXPECT_EQ(kindOf(pair("127.0.0.1", full.Port(), "123456")), ErrTimeout);
  EXPECT_GE(clock::now() - start, opts_.ConnectTimeout);
  // The caller's deadline, when earlier, is a time-out too.
  opts_.ConnectTimeout = 5s;
  opts_.Deadline = clock::now() + 200ms;
  start = clock::now();
  EXPECT_EQ(kindOf(pair("127.0.0.1", full.Port(), "123456")), ErrTimeout);
  EXPECT_LT(clock::now() - start, 2s);
  // Cancelled while connecting: unreachable.
  opts_.Deadline.reset();
  start = clock::now();
  EXPECT_EQ(kindOf(pair("127.0.0.1", full.Port(), "123456", 100ms)), ErrUnreachable);
  EXPECT_LT(clock::now() - start, 2s);
}

TEST_F(PairTest, CallerDeadlineShortensSession) {
  FakeDevice dev(io_.get_executor(), DeviceConfig{.fault = Fault::kSilent});
  opts_.SessionTimeout = 5s;
  opts_.Deadline = clock::now() + 300ms;
  const auto start = clock::now();
  EXPECT_EQ(kindOf(pair("127.0.0.1", dev.Port(), "123456")), ErrTimeout);
  EXPECT_LT(clock::now() - start, 2s);
}

TEST_F(PairTest, CancellationStopsOnlyConnectAndHandshake) {
  opts_.SessionTimeout = 5s;
  // In the handshake: stops at once, as a protocol failure.
  {
    FakeDevice dev(io_.get_executor(), DeviceConfig{.fault = Fault::kDelayHandshake, .delay = 3s});
    const int fds = testsupport::OpenFds();
    const auto start = clock::now();
    EXPECT_EQ(kindOf(pair("127.0.0.1", dev.Port(), "123456", 100ms)), ErrProtocol);
    EXPECT_LT(clock::now() - start, 2s);
    if (fds >= 0) {
      EXPECT_EQ(testsupport::OpenFds(), fds + 1);  // only the device's side, still asleep
    }
  }
  // After the handshake: the exchange goes on to its end. The device
  // cancels the pairing shortly after its handshake, then waits before
  // answering.
  {
    asio::steady_timer soon(io_);
    DeviceConfig cfg{.fault = Fault::kDelaySpake2, .delay = 500ms};
    cfg.afterHandshake = [&] {
      soon.expires_after(50ms);
      soon.async_wait([&](boost::system::error_code ec) {
        if (!ec) stop_.emit(asio::cancellation_type::terminal);
      });
    };
    FakeDevice dev(io_.get_executor(), cfg);
    const auto start = clock::now();
    auto r = pair("127.0.0.1", dev.Port(), "123456");
    EXPECT_GE(clock::now() - start, 500ms);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->PeerName, "Pixel 7");
  }
}

}  // namespace
}  // namespace pairing
