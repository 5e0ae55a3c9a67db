#include "support/fake_device.hpp"

#include "pairing/pairing.hpp"
#include "pairing/spake2.hpp"
#include "support/cert.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <utility>

namespace pairing::testing {
namespace {

using boost::system::error_code;
using tlsStream = asio::ssl::stream<tcp::socket&>;

const TestCredential& deviceCredential() {
  static const TestCredential c = testsupport::MakeRsaKeyCert("Adb");
  return c;
}

std::shared_ptr<asio::ssl::context> serverTLS(bool tls12Only) {
  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (!raw) throw std::runtime_error("device tls");
  auto ctx = std::make_shared<asio::ssl::context>(raw);
  SSL_CTX* h = ctx->native_handle();
  const int v = tls12Only ? TLS1_2_VERSION : TLS1_3_VERSION;
  SSL_CTX_set_min_proto_version(h, v);
  SSL_CTX_set_max_proto_version(h, v);
  SSL_CTX_use_certificate(h, deviceCredential().cert.get());
  SSL_CTX_use_PrivateKey(h, deviceCredential().key.get());
  // Ask for the agent's certificate and take any (it is self-signed).
  SSL_CTX_set_verify(h, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     [](int, X509_STORE_CTX*) { return 1; });
  return ctx;
}

Bytes header(std::uint8_t version, std::uint8_t type, std::uint32_t len) {
  return {version, type, static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
          static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
}

template <class Stream>
asio::awaitable<bool> writeRaw(Stream& s, const Bytes& b) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(b), asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// Reads and drops bytes until the peer closes or fails; `firstRead`, when
// given, is called once the first bytes came.
template <class Stream>
asio::awaitable<void> drain(Stream& s, std::function<void()> firstRead = {}) {
  std::array<char, 512> buf;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (firstRead) std::exchange(firstRead, {})();
  }
}

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The SPAKE2 message as this fault sends it; false when it has already
// broken the connection.
asio::awaitable<bool> sendMsg(tlsStream& tls, Fault fault, const Point& msg) {
  Bytes body(msg.begin(), msg.end());
  switch (fault) {
    case Fault::kBadVersion: body.insert(body.begin(), {2, 0, 0, 0, 0, 32}); break;
    case Fault::kWrongType: body.insert(body.begin(), {1, 1, 0, 0, 0, 32}); break;
    case Fault::kZeroLength: body = header(1, 0, 0); break;
    case Fault::kOversize:
      body = header(1, 0, kMaxPayload + 1);
      body.resize(body.size() + kMaxPayload + 1);
      break;
    case Fault::kShortMsg:
      body.resize(31);
      body.insert(body.begin(), {1, 0, 0, 0, 0, 31});
      break;
    case Fault::kNotAPoint:
      body.assign(32, 0);
      body[0] = 2;  // y = 2 is on no curve point
      body.insert(body.begin(), {1, 0, 0, 0, 0, 32});
      break;
    case Fault::kIdentityMsg:
      body.assign(32, 0);
      body[0] = 1;
      body.insert(body.begin(), {1, 0, 0, 0, 0, 32});
      break;
    case Fault::kTruncatedMsg:
      body.resize(16);
      body.insert(body.begin(), {1, 0, 0, 0, 0, 32});
      co_await writeRaw(tls, body);
      co_return false;
    default: co_return !(co_await WritePacket(tls, kTypeSpake2, msg));
  }
  co_return co_await writeRaw(tls, body);
}

}  // namespace

const TestCredential& AgentCredential() {
  static const TestCredential c = testsupport::MakeRsaKeyCert("Adb");
  return c;
}

bool WriteAgentKey(const std::string& file) {
  common::Bio out(BIO_new_file(file.c_str(), "w"));
  return out && PEM_write_bio_PrivateKey(out.get(), AgentCredential().key.get(), nullptr, nullptr,
                                         0, nullptr, nullptr) == 1;
}

struct FakeDevice::state {
  state(asio::any_io_executor ex, DeviceConfig c) : cfg(std::move(c)), acceptor(ex) {}
  DeviceConfig cfg;
  DeviceStats stats;
  tcp::acceptor acceptor;
  std::shared_ptr<asio::ssl::context> tls13, tls12;
};

namespace {

asio::awaitable<void> session(std::shared_ptr<FakeDevice::state> st,
                              std::shared_ptr<tcp::socket> sockp, DeviceConfig cfg) {
  tcp::socket& sock = *sockp;
  if (cfg.fault == Fault::kCloseOnAccept) co_return;
  if (cfg.fault == Fault::kSilent) co_return co_await drain(sock);
  if (cfg.fault == Fault::kDelayHandshake) co_await sleepFor(cfg.delay);

  tlsStream tls(sock, cfg.tls12Only ? *st->tls12 : *st->tls13);
  auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::server,
                                            asio::as_tuple(asio::use_awaitable));
  if (hec) {
    ERR_clear_error();
    co_return;
  }
  st->stats.sawClientCert = SSL_get0_peer_certificate(tls.native_handle()) != nullptr;
  st->stats.sawServerName =
      SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name) != nullptr;
  if (cfg.afterHandshake) cfg.afterHandshake();
  if (cfg.fault == Fault::kHandshakeOnly || cfg.fault == Fault::kCloseAfterHandshake) co_return;

  Bytes password(cfg.code.begin(), cfg.code.end());
  password.resize(cfg.code.size() + 64);
  if (SSL_export_keying_material(tls.native_handle(), password.data() + cfg.code.size(), 64,
                                 "adb-label", 10, nullptr, 0, 0) != 1) {
    co_return;
  }
  auto side = newSpake2(Role::kServer, password);
  if (!side) co_return;

  if (cfg.fault == Fault::kStallAfterHandshake) co_return co_await drain(tls, cfg.afterAgentBytes);
  if (cfg.fault == Fault::kDelaySpake2) co_await sleepFor(cfg.delay);
  if (!co_await sendMsg(tls, cfg.fault, (*side)->Msg())) co_return;
  auto agentMsg = co_await ReadPacket(tls, kTypeSpake2);
  if (!agentMsg) co_return;
  auto key = (*side)->ProcessMsg(*agentMsg);
  if (!key) co_return;
  auto cipher = NewAEAD(*key);
  if (!cipher) co_return;

  auto sealed = co_await ReadPacket(tls, kTypePeerInfo);
  if (!sealed) co_return;
  if (cfg.fault == Fault::kCloseAfterSealed) co_return;
  if (cfg.fault == Fault::kStallAfterSealed) co_return co_await drain(tls);
  auto block = cipher->open(*sealed);
  if (!block) co_return;  // wrong code: a device hangs up
  st->stats.pairedBlocks++;
  st->stats.lastBlockSize = block->size();
  st->stats.lastBlockType = block->empty() ? 0xff : (*block)[0];
  st->stats.lastKeyText = block->size() > 1 ? CString(std::span<const std::uint8_t>(*block).subspan(1)) : "";

  Bytes mine(cfg.blockSize, 0);
  if (!mine.empty()) mine[0] = cfg.blockType;
  std::copy_n(cfg.name.begin(), std::min(cfg.name.size(), mine.size() > 0 ? mine.size() - 1 : 0),
              mine.begin() + (mine.empty() ? 0 : 1));
  Bytes out = cipher->seal(mine);
  if (cfg.fault == Fault::kGarbledBlock) out[10] ^= 0x01;
  if (co_await WritePacket(tls, kTypePeerInfo, out)) co_return;
  co_await drain(tls);  // until the agent hangs up
}

asio::awaitable<void> serve(std::shared_ptr<FakeDevice::state> st,
                            std::shared_ptr<tcp::socket> sock) {
  co_await asio::this_coro::throw_if_cancelled(false);
  st->stats.maxActive = std::max(st->stats.maxActive, ++st->stats.active);
  try {
    co_await session(st, sock, st->cfg);
  } catch (const std::exception&) {
  }
  error_code ignored;
  sock->close(ignored);
  st->stats.active--;
  st->stats.sessionsEnded++;
}

asio::awaitable<void> acceptLoop(std::shared_ptr<FakeDevice::state> st) {
  for (;;) {
    auto sock = std::make_shared<tcp::socket>(st->acceptor.get_executor());
    auto [ec] = co_await st->acceptor.async_accept(*sock, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    error_code ignored;
    sock->set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(st->acceptor.get_executor(), serve(st, sock), asio::detached);
  }
}

}  // namespace

FakeDevice::FakeDevice(asio::any_io_executor ex, DeviceConfig cfg, asio::ip::address addr)
    : st_(std::make_shared<state>(ex, std::move(cfg))) {
  st_->tls13 = serverTLS(false);
  st_->tls12 = serverTLS(true);
  tcp::endpoint ep(addr, 0);
  st_->acceptor.open(ep.protocol());
  st_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  st_->acceptor.bind(ep);
  st_->acceptor.listen();
  port_ = st_->acceptor.local_endpoint().port();
  asio::co_spawn(ex, acceptLoop(st_), asio::detached);
}

FakeDevice::~FakeDevice() {
  error_code ignored;
  st_->acceptor.close(ignored);
}

DeviceConfig& FakeDevice::Config() { return st_->cfg; }
const DeviceStats& FakeDevice::Stats() const { return st_->stats; }

}  // namespace pairing::testing
