#include "tlsconnect/tlsconnect.hpp"

#include "support/loopback.hpp"
#include "support/system.hpp"
#include "support/tls_device.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// An Error of one of our own kinds.
template <class Enum>
common::Error E(Enum e, std::string text = "") {
  return common::Error{std::error_code(e), std::move(text)};
}
constexpr std::uint32_t kCnxn = 0x4e584e43;

// One outcome of ReadSome, in a form the tests compare.
struct Got {
  std::size_t n = 0;
  std::error_code kind;  // none on success
  std::string text;
};

asio::awaitable<Got> readOnce(std::shared_ptr<tlsconnect::Conn> c, std::size_t size,
                              std::shared_ptr<Bytes> into = nullptr) {
  Bytes buf(size);
  auto r = co_await c->ReadSome(asio::buffer(buf));
  if (!r) co_return Got{0, r.error().kind, r.error().Text()};
  if (into) into->insert(into->end(), buf.begin(), buf.begin() + *r);
  co_return Got{*r, {}, ""};
}

Bytes stlsBytes(std::uint32_t arg0) {
  const auto p = tlsconnect::StlsPacket(arg0);
  return Bytes(p.begin(), p.end());
}

class TlsConnectTest : public testsupport::Loopback {
 protected:
  TlsConnectTest()
      : agent_(testdevice::MakeKeyCert("agent")), device_(testdevice::MakeKeyCert("device")) {
    auto ctx = tlsconnect::ClientContext(agent_.key.get(), agent_.cert.get());
    EXPECT_TRUE(ctx.has_value());
    client_ = *ctx;
  }

  std::shared_ptr<tlsconnect::Conn> wrap(tcp::socket s, tlsconnect::Limits l = {}) {
    return tlsconnect::Wrap(std::move(s), client_, l);
  }

  testdevice::KeyCert agent_;
  testdevice::KeyCert device_;
  std::shared_ptr<asio::ssl::context> client_;
};

TEST(StlsPacketTest, Bytes) {
  const auto p = tlsconnect::StlsPacket(0x01000000);
  const Bytes want = {0x53, 0x54, 0x4c, 0x53, 0, 0, 0, 1, 0, 0, 0, 0,
                      0,    0,    0,    0,    0, 0, 0, 0, 0xac, 0xab, 0xb3, 0xac};
  EXPECT_EQ(Bytes(p.begin(), p.end()), want);
}

TEST_F(TlsConnectTest, PlainFirstPacketPassesUnchanged) {
  auto [dev, agentSide] = socketPair();
  auto c = wrap(std::move(agentSide));
  Bytes payload(300);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
  // A wrong magic is not looked at.
  const Bytes first = testdevice::Packet(kCnxn, 7, payload, 0x12345678);
  asio::write(dev, asio::buffer(first));
  asio::write(dev, asio::buffer(std::string("after")));

  auto got = std::make_shared<Bytes>();
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 4; ++i) sizes.push_back(run(readOnce(c, 100, got)).n);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 100, 24}));
  EXPECT_EQ(*got, first);
  EXPECT_EQ(run(readOnce(c, 100)).n, 5u);  // then straight from the connection
  EXPECT_FALSE(c->Upgraded());
}

TEST_F(TlsConnectTest, FirstPacketLimitsAndFaults) {
  const struct {
    const char* name;
    Bytes input;
    bool ok;
    std::error_code kind;
    const char* text;
  } kCases[] = {
      {"payload of exactly 1 MiB", testdevice::Packet(kCnxn, 0, Bytes(tlsconnect::kMaxPayload, 1)),
       true, {}, ""},
      {"payload over 1 MiB",
       [] {
         Bytes p = testdevice::Packet(kCnxn, 0);
         p[12] = 0x01, p[13] = 0x00, p[14] = 0x10;  // 0x100001
         return p;
       }(),
       false, devicestream::ErrUpgradeProtocol, "protocol"},
      {"truncated header", {0x43, 0x4e, 0x58}, false, {}, "unexpected EOF"},
      {"nothing at all", {}, false, std::error_code(boost::system::error_code(asio::error::eof)), ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [dev, agentSide] = socketPair();
    auto conn = wrap(std::move(agentSide));
    auto in = std::make_shared<Bytes>(c.input);
    auto devp = std::make_shared<tcp::socket>(std::move(dev));
    asio::async_write(*devp, asio::buffer(*in), [devp, in](boost::system::error_code, std::size_t) {
      devp->shutdown(tcp::socket::shutdown_send);
    });
    const Got g = run(readOnce(conn, 64));
    EXPECT_EQ(!g.kind, c.ok) << g.text;
    if (c.kind) {
      EXPECT_EQ(g.kind, c.kind);
    }
    if (*c.text) {
      EXPECT_EQ(g.text, c.text);
    }
    conn->Close();
  }
}

TEST_F(TlsConnectTest, SilentDeviceTimesOut) {
  auto [dev, agentSide] = socketPair();
  auto c = wrap(std::move(agentSide), {100ms, 100ms});
  const Got g = run(readOnce(c, 64));
  EXPECT_EQ(g.kind, std::errc::timed_out);
  EXPECT_NE(g.kind, devicestream::ErrUpgradeProtocol);
}

// Closing ends a read that waits for the device's first packet, at once
// and with an error.
TEST_F(TlsConnectTest, CloseWhileWaitingForFirstPacket) {
  auto [dev, agentSide] = socketPair();
  auto c = wrap(std::move(agentSide));
  std::optional<Got> g;
  asio::co_spawn(io_, readOnce(c, 64), [&](std::exception_ptr, Got v) { g = v; });
  settle(20ms);
  c->Close();
  settle();
  ASSERT_TRUE(g) << "the read still waits after Close()";
  EXPECT_TRUE(g->kind) << "a closed connection's read ended without an error";
  EXPECT_NE(g->kind, std::errc::timed_out);
  // Windows ends the pending read with ERROR_OPERATION_ABORTED; Wine 8 ends
  // it with an error number of its own (676), so there only the end is seen.
  if (!testsupport::UnderWine()) {
    EXPECT_EQ(g->kind, std::error_code(boost::system::error_code(asio::error::operation_aborted)));
  }
}

// The device trusts the agent: STLS answered, the handshake done, bytes
// flow both ways inside TLS; a write issued before the upgrade waits for it.
TEST_F(TlsConnectTest, UpgradeAndRelayThroughTls) {
  auto [dev, agentSide] = socketPair();
  auto c = wrap(std::move(agentSide));
  auto server = testdevice::ServerContext(device_, agent_.key.get());
  auto reply = std::make_shared<Bytes>();

  auto device = [](tcp::socket dev, std::shared_ptr<asio::ssl::context> ctx,
                   std::shared_ptr<Bytes> reply) -> asio::awaitable<std::string> {
    auto s = co_await testdevice::Upgrade<tcp::socket>(std::move(dev), ctx, reply);
    if (!s) co_return "handshake failed";
    std::string got(4, '\0');
    auto [ec, n] = co_await asio::async_read(*s, asio::buffer(got), kUse);
    if (ec) co_return ec.message();
    co_await asio::async_write(*s, asio::buffer(std::string("CNXN-reply")), kUse);
    co_return got;
  };
  std::string deviceGot;
  asio::co_spawn(io_, device(std::move(dev), server, reply),
                 [&](std::exception_ptr, std::string s) { deviceGot = s; });
  // The page's first packet arrives while the agent waits for the device.
  auto writer = [](std::shared_ptr<tlsconnect::Conn> c) -> asio::awaitable<void> {
    const std::string b = "CNXN";
    co_await c->WriteAll(asio::buffer(b));
  };
  auto readData = std::make_shared<Bytes>();
  auto reader = [](std::shared_ptr<tlsconnect::Conn> c,
                   std::shared_ptr<Bytes> into) -> asio::awaitable<Got> {
    Got g;
    while (into->size() < 10 && !g.kind) g = co_await readOnce(c, 1024, into);
    co_return g;
  };
  asio::co_spawn(io_, reader(c, readData), asio::detached);
  settle(20ms);
  asio::co_spawn(io_, writer(c), asio::detached);
  for (int i = 0; i < 250 && deviceGot.empty(); ++i) settle(20ms);
  EXPECT_EQ(deviceGot, "CNXN");
  EXPECT_EQ(std::string(readData->begin(), readData->end()), "CNXN-reply");
  EXPECT_EQ(*reply, stlsBytes(0x01000000));
  EXPECT_TRUE(c->Upgraded());
  c->Close();
  settle();
}

// Bulk both ways through TLS with idle pauses between rounds, on sockets
// with small buffers so the TLS layer often finds the socket full or empty
// and waits: the device echoes every byte back unchanged and in order,
// while the reads and writes of the two tasks interleave on one session.
TEST_F(TlsConnectTest, BulkEchoSurvivesIdlePauses) {
  auto [dev, agentSide] = socketPair();
  for (tcp::socket* s : {&dev, &agentSide}) s->set_option(tcp::no_delay(true));
  agentSide.set_option(asio::socket_base::send_buffer_size(4096));
  agentSide.set_option(asio::socket_base::receive_buffer_size(4096));
  auto c = wrap(std::move(agentSide));
  auto server = testdevice::ServerContext(device_, agent_.key.get());
  auto device = [](tcp::socket dev, std::shared_ptr<asio::ssl::context> ctx) -> asio::awaitable<void> {
    auto s = co_await testdevice::Upgrade<tcp::socket>(std::move(dev), ctx, std::make_shared<Bytes>());
    if (!s) co_return;
    co_await asio::async_write(*s, asio::buffer(std::string("CNXN")), kUse);
    Bytes buf(5000);  // echoes in pieces that do not match the agent's writes
    for (;;) {
      auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), kUse);
      if (ec) co_return;
      auto [wec, wn] = co_await asio::async_write(*s, asio::buffer(buf.data(), n), kUse);
      if (wec) co_return;
    }
  };
  asio::co_spawn(io_, device(std::move(dev), server), asio::detached);

  // Rounds of different sizes: one byte, less than a record, several
  // records in one write, a whole relay chunk.
  const std::vector<std::size_t> rounds = {1, 1000, 3 * 16384 + 7, 65536, 200000, 1};
  Bytes sent;
  for (std::size_t r = 0; r < rounds.size(); ++r) {
    for (std::size_t i = 0; i < rounds[r]; ++i) {
      sent.push_back(static_cast<std::uint8_t>((i * 131 + r * 7) % 251));
    }
  }
  auto got = std::make_shared<Bytes>();
  bool readFailed = false;
  auto reader = [](std::shared_ptr<tlsconnect::Conn> c, std::shared_ptr<Bytes> into,
                   std::size_t want, bool& failed) -> asio::awaitable<void> {
    while (into->size() < want) {
      const Got g = co_await readOnce(c, 65536, into);
      if (g.kind) {
        failed = true;
        co_return;
      }
    }
  };
  asio::co_spawn(io_, reader(c, got, sent.size() + 4, readFailed), asio::detached);
  // The page writes only after the device's packet came, as ADB does.
  for (int i = 0; i < 250 && got->size() < 4 && !readFailed; ++i) settle(20ms);
  auto write = [](std::shared_ptr<tlsconnect::Conn> c, asio::const_buffer b) -> asio::awaitable<bool> {
    co_return !(co_await c->WriteAll(b));
  };
  std::size_t off = 0;
  for (const std::size_t n : rounds) {
    EXPECT_TRUE(run(write(c, asio::buffer(sent.data() + off, n))));
    off += n;
    // Idle until everything so far has come back.
    for (int i = 0; i < 250 && got->size() < off + 4 && !readFailed; ++i) settle(20ms);
    ASSERT_EQ(got->size(), off + 4);
  }
  EXPECT_FALSE(readFailed);
  ASSERT_EQ(std::string(got->begin(), got->begin() + 4), "CNXN");
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), got->begin() + 4));
  EXPECT_TRUE(c->Upgraded());
  c->Close();
  settle();
}

// How the device turns the agent down, and what the first read gives.
TEST_F(TlsConnectTest, RefusalsBecomeNotPaired) {
  enum Mode { kUntrusted, kCipherMismatch, kCloseAfterHandshake, kResetAfterHandshake };
  const struct {
    const char* name;
    Mode mode;
    std::error_code want;
  } kCases[] = {
      {"alert after the handshake", kUntrusted, devicestream::ErrNotPaired},
      {"alert during the handshake", kCipherMismatch, devicestream::ErrNotPaired},
      {"close before any data", kCloseAfterHandshake, devicestream::ErrNotPaired},
      {"reset before any data", kResetAfterHandshake, devicestream::ErrNotPaired},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.name);
    auto [dev, agentSide] = socketPair();
    auto c = wrap(std::move(agentSide));
    auto server = testdevice::ServerContext(
        device_, tc.mode == kUntrusted ? device_.key.get() : agent_.key.get(),
        tc.mode == kCipherMismatch ? "TLS_AES_128_CCM_8_SHA256" : nullptr);
    auto device = [](tcp::socket dev, std::shared_ptr<asio::ssl::context> ctx,
                     Mode mode) -> asio::awaitable<void> {
      auto s = co_await testdevice::Upgrade<tcp::socket>(std::move(dev), ctx, std::make_shared<Bytes>());
      if (!s) co_return;
      if (mode == kResetAfterHandshake) s->next_layer().set_option(asio::socket_base::linger(true, 0));
      if (mode == kCloseAfterHandshake) s->next_layer().shutdown(tcp::socket::shutdown_send);
      if (mode == kResetAfterHandshake) s->next_layer().close();
      if (mode == kCloseAfterHandshake) {
        // Wait for the agent to hang up.
        Bytes sink(64);
        co_await s->next_layer().async_read_some(asio::buffer(sink), kUse);
      }
    };
    asio::co_spawn(io_, device(std::move(dev), server, tc.mode), asio::detached);
    const Got g = run(readOnce(c, 64));
    EXPECT_EQ(g.kind, tc.want) << g.text;
    c->Close();
    settle();
  }
}

// After data has come through TLS, an alert passes as the TLS layer's own
// error, whose text holds "tls:".
TEST_F(TlsConnectTest, AlertAfterDataPassesAsTlsError) {
  auto [dev, agentSide] = socketPair();
  auto c = wrap(std::move(agentSide));
  auto server = testdevice::ServerContext(device_, agent_.key.get());
  auto device = [](tcp::socket dev,
                   std::shared_ptr<asio::ssl::context> ctx) -> asio::awaitable<void> {
    auto s = co_await testdevice::Upgrade<testdevice::SpoilingSocket>(
        testdevice::SpoilingSocket(std::move(dev)), ctx, std::make_shared<Bytes>());
    if (!s) co_return;
    co_await asio::async_write(*s, asio::buffer(std::string("data")), kUse);
    s->next_layer().spoilNext = true;
    Bytes sink(64);
    co_await s->async_read_some(asio::buffer(sink), kUse);  // fails and sends an alert
  };
  asio::co_spawn(io_, device(std::move(dev), server), asio::detached);
  EXPECT_EQ(run(readOnce(c, 64)).n, 4u);
  auto write = [](std::shared_ptr<tlsconnect::Conn> c) -> asio::awaitable<std::error_code> {
    co_return (co_await c->WriteAll(asio::buffer(std::string("more")))).kind;
  };
  EXPECT_FALSE(run(write(c)));
  const Got g = run(readOnce(c, 64));
  EXPECT_EQ(g.kind, devicestream::ErrRemoteAlert) << g.text;
  EXPECT_NE(g.text.find("remote error: tls: "), std::string::npos) << g.text;
  c->Close();
  settle();
}

// One socket read can bring data and the device's last word together: the
// read gives the data, and the next read gives the ending (an alert as the
// TLS layer's error, a close-notify as end of stream).
TEST_F(TlsConnectTest, EndingRightBehindDataComesWithNextRead) {
  const struct {
    const char* name;
    bool alert;
    std::error_code want;
  } kCases[] = {
      {"alert", true, devicestream::ErrRemoteAlert},
      {"close-notify", false, std::error_code(boost::system::error_code(asio::error::eof))},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.name);
    auto [dev, agentSide] = socketPair();
    auto c = wrap(std::move(agentSide));
    auto server = testdevice::ServerContext(device_, agent_.key.get());
    auto device = [](tcp::socket dev, std::shared_ptr<asio::ssl::context> ctx,
                     bool alert) -> asio::awaitable<void> {
      auto s = co_await testdevice::Upgrade<testdevice::SpoilingSocket>(
          testdevice::SpoilingSocket(std::move(dev)), ctx, std::make_shared<Bytes>());
      if (!s) co_return;
      co_await asio::async_write(*s, asio::buffer(std::string("CNXN")), kUse);
      // Waits for the agent's record, then sends data and the ending while
      // the agent is not reading.
      co_await s->next_layer().socket().async_wait(tcp::socket::wait_read, kUse);
      co_await asio::async_write(*s, asio::buffer(std::string("data")), kUse);
      if (alert) {
        s->next_layer().spoilNext = true;
        Bytes sink(64);
        co_await s->async_read_some(asio::buffer(sink), kUse);  // fails and sends an alert
      } else {
        co_await s->async_shutdown(kUse);
      }
    };
    asio::co_spawn(io_, device(std::move(dev), server, tc.alert), asio::detached);
    EXPECT_EQ(run(readOnce(c, 4)).n, 4u);
    auto write = [](std::shared_ptr<tlsconnect::Conn> c) -> asio::awaitable<std::error_code> {
      co_return (co_await c->WriteAll(asio::buffer(std::string("more")))).kind;
    };
    EXPECT_FALSE(run(write(c)));
    settle(100ms);
    EXPECT_EQ(run(readOnce(c, 64)).n, 4u);
    const Got g = run(readOnce(c, 64));
    EXPECT_EQ(g.kind, tc.want) << g.text;
    if (tc.alert) {
      EXPECT_NE(g.text.find("remote error: tls: "), std::string::npos) << g.text;
    }
    c->Close();
    settle();
  }
}

TEST_F(TlsConnectTest, HandshakeTimeoutAndCloseGiveUpgradeProtocol) {
  for (const bool closeIt : {false, true}) {
    SCOPED_TRACE(closeIt ? "closed during the handshake" : "device silent after STLS");
    auto [dev, agentSide] = socketPair();
    auto c = wrap(std::move(agentSide), {2s, closeIt ? 10s : 100ms});
    const Bytes stls = testdevice::Packet(tlsconnect::kCmdStls, 1, Bytes(5, 9));  // payload dropped
    asio::write(dev, asio::buffer(stls));
    Got g;
    bool done = false;
    asio::co_spawn(io_, readOnce(c, 64), [&](std::exception_ptr, Got v) {
      g = v;
      done = true;
    });
    settle(50ms);
    if (closeIt) c->Close();
    for (int i = 0; i < 250 && !done; ++i) settle(20ms);
    EXPECT_EQ(g.kind, devicestream::ErrUpgradeProtocol) << g.text;
    Bytes reply(24);
    asio::read(dev, asio::buffer(reply));
    EXPECT_EQ(reply, stlsBytes(1));
    c->Close();
  }
}

TEST(TlsErrorTest, Classification) {
  EXPECT_TRUE(tlsconnect::isReset(common::Error{std::make_error_code(std::errc::connection_reset)}));
  EXPECT_TRUE(tlsconnect::isReset(E(devicestream::ErrRemoteAlert)));
  EXPECT_FALSE(tlsconnect::isReset(common::Error{std::make_error_code(std::errc::timed_out)}));
  // A device that left after the handshake did not turn the agent down.
  EXPECT_FALSE(tlsconnect::isReset(
      common::Error{std::error_code(boost::system::error_code(asio::error::host_unreachable))}));
  EXPECT_FALSE(tlsconnect::isReset(
      common::Error{std::error_code(boost::system::error_code(asio::error::eof))}));
  EXPECT_TRUE(tlsconnect::isTLSAlert(common::Wrap(E(devicestream::ErrRemoteAlert), "x")));
  EXPECT_NE(devicestream::ErrUpgradeProtocol, std::error_code(devicestream::ErrNotPaired));
  EXPECT_EQ(E(devicestream::ErrNotPaired).Text(), "not-paired");
  EXPECT_EQ(E(devicestream::ErrUpgradeProtocol).Text(), "protocol");
}

}  // namespace
