#include "pairing/pairing.hpp"

#include "common/ipv4.hpp"
#include "common/ssl.hpp"
#include "pairing/packet.hpp"
#include "platform/sockets.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace pairing {
namespace {

using tcp = asio::ip::tcp;
using clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr char kExporterLabel[] = "adb-label";  // sent with its NUL: 10 bytes
constexpr std::size_t kExportedSize = 64;

class errCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "pairing"; }
  std::string message(int e) const override {
    switch (static_cast<Err>(e)) {
      case ErrWrongCode: return "wrong-code";
      case ErrUnreachable: return "unreachable";
      case ErrTimeout: return "timeout";
      case ErrProtocol: return "protocol";
    }
    return "pairing error";
  }
};

common::Error kind(Err e) { return common::Error{make_error_code(e)}; }

// One pairing's connection. The watchdog closes the socket when the session
// deadline passes, which ends a pending read or write and makes every later
// one fail; `expired` tells those failures apart as time-outs.
struct session {
  session(tcp::socket s, asio::ssl::context& ctx)
      : tls(std::move(s), ctx), watchdog(tls.get_executor()) {}
  void close() {
    error_code ignored;
    tls.next_layer().close(ignored);
  }
  // A stream failure as the session sees it.
  common::Error ioError(const common::Error& err) const {
    if (expired) return common::Error{std::make_error_code(std::errc::timed_out), err.Text()};
    return err;
  }

  asio::ssl::stream<tcp::socket> tls;
  asio::steady_timer watchdog;
  bool expired = false;
};

// The address of `host`: a dotted quad read as common::ParseIPv4 reads it
// (the reading every caller checked), or an IPv6 literal. A name is never
// resolved: the host comes from a page or the network, and the system's
// resolver reads texts its own way (leading zeros as octal, for one).
std::optional<asio::ip::address> literalAddress(const std::string& host) {
  if (const auto v4 = common::ParseIPv4(host)) return asio::ip::address(*v4);
  error_code ec;
  const auto v6 = asio::ip::make_address_v6(host, ec);
  if (ec) return std::nullopt;
  return asio::ip::address(v6);
}

asio::awaitable<error_code> dial(std::shared_ptr<tcp::socket> sock, std::string host, int port) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto addr = literalAddress(host);
  if (!addr) co_return asio::error::host_not_found;
  auto [cec] = co_await sock->async_connect(tcp::endpoint(*addr, static_cast<unsigned short>(port)),
                                             asio::as_tuple(asio::use_awaitable));
  co_return cec;
}

// Connects by `by`; ErrTimeout when that time passes (or the system reports
// a connect time-out), ErrUnreachable for every other failure, cancellation
// included.
asio::awaitable<common::Error> connect(std::shared_ptr<tcp::socket> sock, std::string host,
                                       int port, clock::time_point by) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(sock->get_executor(), by);
  auto first = co_await (dial(sock, std::move(host), port) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  error_code ec;
  if (first.index() == 1) {
    // The timer finished first: on its own (time-out) or cancelled with us.
    const auto [tec] = std::get<1>(first);
    ec = tec ? asio::error::operation_aborted : asio::error::timed_out;
  } else {
    ec = std::get<0>(first);
  }
  if (!ec) co_return common::Error{};
  error_code ignored;
  sock->close(ignored);
  co_return kind(ec == asio::error::timed_out ? ErrTimeout : ErrUnreachable);
}

// The SPAKE2 and peer-information phases over the TLS stream; returns the
// device's 8192-byte block or the failing step's error kind.
asio::awaitable<common::Result<Bytes>> exchange(std::shared_ptr<session> c, Role role,
                                                Bytes password, Bytes block) {
  auto side = newSpake2(role, password);
  OPENSSL_cleanse(password.data(), password.size());
  if (!side) co_return kind(ErrProtocol);

  if (auto err = co_await WritePacket(c->tls, kTypeSpake2, (*side)->Msg())) {
    co_return classify(c->ioError(err), ErrProtocol);
  }
  auto peerMsg = co_await ReadPacket(c->tls, kTypeSpake2);
  if (!peerMsg) co_return classify(c->ioError(peerMsg.error()), ErrProtocol);
  auto key = (*side)->ProcessMsg(*peerMsg);
  if (!key) co_return kind(ErrProtocol);
  auto cipher = NewAEAD(*key);
  OPENSSL_cleanse(key->data(), key->size());
  if (!cipher) co_return kind(ErrProtocol);

  if (auto err = co_await WritePacket(c->tls, kTypePeerInfo, cipher->seal(block))) {
    co_return classify(c->ioError(err), ErrWrongCode);
  }
  auto sealed = co_await ReadPacket(c->tls, kTypePeerInfo);
  if (!sealed) co_return classify(c->ioError(sealed.error()), ErrWrongCode);
  auto peer = cipher->open(*sealed);
  if (!peer || peer->size() != kPeerInfoSize) co_return kind(ErrWrongCode);
  co_return std::move(*peer);
}

// Everything after the handshake. It runs as its own coroutine, detached
// from the caller's cancellation: from here on only the deadline ends it.
asio::awaitable<common::Result<PairResult>> afterHandshake(std::shared_ptr<session> c,
                                                           std::string code,
                                                           std::string adbKeyText) {
  Bytes password(code.size() + kExportedSize);
  std::copy(code.begin(), code.end(), password.begin());
  const std::size_t codeSize = code.size();
  common::Wipe(code);
  if (SSL_export_keying_material(c->tls.native_handle(), password.data() + codeSize,
                                 kExportedSize, kExporterLabel, sizeof kExporterLabel, nullptr,
                                 0, 0) != 1) {
    OPENSSL_cleanse(password.data(), password.size());
    ERR_clear_error();
    co_return kind(ErrProtocol);
  }
  auto peer = co_await exchange(c, Role::kClient, std::move(password), PeerInfo(adbKeyText));
  if (!peer) co_return peer.error();
  PairResult res;
  if ((*peer)[0] == kPeerInfoDeviceName) {
    res.PeerName = CString(std::span<const std::uint8_t>(*peer).subspan(1));
  }
  co_return res;
}

asio::awaitable<common::Result<PairResult>> runSession(std::shared_ptr<session> c,
                                                       std::string code,
                                                       std::string adbKeyText) {
  // The handshake still listens to the caller: cancelling stops it.
  auto [ec] = co_await c->tls.async_handshake(asio::ssl::stream_base::client,
                                              asio::as_tuple(asio::use_awaitable));
  if (ec) {
    ERR_clear_error();
    common::Wipe(code);
    co_return kind(c->expired || platform::IsPeerGone(ec) ? ErrTimeout : ErrProtocol);
  }
  auto res = co_await asio::co_spawn(
      c->tls.get_executor(), afterHandshake(c, std::move(code), std::move(adbKeyText)),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  common::Wipe(code);  // what the move left of it
  co_return res;
}

asio::awaitable<common::Result<PairResult>> pairSession(std::string host, int port,
                                                        std::string code,
                                                        std::shared_ptr<asio::ssl::context> tls,
                                                        std::string adbKeyText, Options opts) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto ex = co_await asio::this_coro::executor;
  auto earliest = [&](clock::time_point t) {
    return opts.Deadline && *opts.Deadline < t ? *opts.Deadline : t;
  };

  auto sock = std::make_shared<tcp::socket>(ex);
  if (auto err = co_await connect(sock, std::move(host), port,
                                  earliest(clock::now() + opts.ConnectTimeout))) {
    common::Wipe(code);
    co_return err;
  }
  error_code ignored;
  sock->set_option(tcp::no_delay(true), ignored);
  // A device that leaves in the middle fails the pairing as a time-out
  // within seconds rather than at the session's deadline.
  (void)platform::SetKeepAlive(*sock);

  // From here on every way out closes the connection.
  auto c = std::make_shared<session>(std::move(*sock), *tls);
  c->watchdog.expires_at(earliest(clock::now() + opts.SessionTimeout));
  c->watchdog.async_wait([c](error_code ec) {
    if (ec) return;  // stopped: the session ended first
    c->expired = true;
    c->close();
  });
  // A stop closes the connection too; the registration ends with the session.
  common::StopSignal::Registration stopWatch;
  if (opts.Stop) stopWatch = opts.Stop->OnStop([c] { c->close(); });

  common::Result<PairResult> res = kind(ErrProtocol);
  try {
    res = co_await runSession(c, std::move(code), std::move(adbKeyText));
  } catch (const std::exception&) {
    // Not expected (allocation failure); report it as a protocol failure.
  }
  common::Wipe(code);  // what the move left of it
  c->watchdog.cancel();
  c->close();
  co_return res;
}

}  // namespace

const std::error_category& ErrCategory() noexcept {
  static const errCategory cat;
  return cat;
}

common::Error classify(const common::Error& err, Err fallback) {
  if (err.kind == std::errc::timed_out || platform::IsPeerGone(err.kind)) return kind(ErrTimeout);
  return kind(fallback);
}

std::string CString(std::span<const std::uint8_t> b) {
  const auto end = std::find(b.begin(), b.end(), std::uint8_t{0});
  return std::string(b.begin(), end);
}

Bytes PeerInfo(std::string_view adbKeyText) {
  Bytes block(kPeerInfoSize, 0);
  block[0] = kPeerInfoAdbKey;
  const std::size_t n = std::min(adbKeyText.size(), kPeerInfoSize - 1);
  std::copy_n(adbKeyText.begin(), n, block.begin() + 1);
  return block;
}

common::Result<std::shared_ptr<asio::ssl::context>> NewClientTLS(X509* cert, EVP_PKEY* key) {
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (!raw) return common::LastSslError("tls");
  auto ctx = std::make_shared<asio::ssl::context>(raw);  // takes ownership
  SSL_CTX* h = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(h, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(h, TLS1_3_VERSION) != 1 ||
      SSL_CTX_use_certificate(h, cert) != 1 || SSL_CTX_use_PrivateKey(h, key) != 1) {
    return common::LastSslError("tls");
  }
  // The device's self-signed certificate is not verified, and no server
  // name is sent (OpenSSL sends none unless asked).
  SSL_CTX_set_verify(h, SSL_VERIFY_NONE, nullptr);
  return ctx;
}

asio::awaitable<common::Result<PairResult>> Pair(std::string host, int port, std::string code,
                                                std::shared_ptr<asio::ssl::context> tls,
                                                std::string adbKeyText, Options opts) {
  // A coroutine of its own, so that its cancellation settings stay out of
  // the caller's; the caller's cancellation still reaches it.
  co_return co_await asio::co_spawn(
      co_await asio::this_coro::executor,
      pairSession(std::move(host), port, std::move(code), std::move(tls), std::move(adbKeyText),
                  std::move(opts)),
      asio::use_awaitable);
}

}  // namespace pairing
