// A loopback "device" side for the TLS upgrade: the device's TLS server asks
// for a client certificate and trusts exactly one public key.
#pragma once

#include "common/ssl.hpp"
#include "support/cert.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace testdevice {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using testsupport::KeyCert;
using testsupport::MakeKeyCert;

// Where the trusted key hangs on the context (Asio keeps its own use of the
// context's app data).
inline int trustedIndex() {
  static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// Accepts the client certificate only when its public key is the trusted one.
inline int verifyTrusted(int, X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* trusted = static_cast<EVP_PKEY*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), trustedIndex()));
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  return trusted && leaf && EVP_PKEY_eq(X509_get0_pubkey(leaf), trusted) == 1 ? 1 : 0;
}

// The device's TLS 1.3 server: asks for a client certificate and trusts
// `trusted` (not owned; nullptr trusts nobody). `ciphers` narrows the TLS
// 1.3 suites (a suite the client lacks makes the handshake fail with an
// alert).
inline std::shared_ptr<asio::ssl::context> ServerContext(const KeyCert& own, EVP_PKEY* trusted,
                                                         const char* ciphers = nullptr) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
  SSL_CTX_use_certificate(c, own.cert.get());
  SSL_CTX_use_PrivateKey(c, own.key.get());
  SSL_CTX_set_ex_data(c, trustedIndex(), trusted);
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verifyTrusted);
  SSL_CTX_set_num_tickets(c, 0);
  if (ciphers) SSL_CTX_set_ciphersuites(c, ciphers);
  return ctx;
}

// The ADB packet header: command, arg0, arg1, length, check, magic.
inline std::vector<std::uint8_t> Packet(std::uint32_t cmd, std::uint32_t arg0,
                                        std::vector<std::uint8_t> payload = {},
                                        std::uint32_t magic = 0) {
  std::vector<std::uint8_t> p(24);
  auto put = [&](int off, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put(0, cmd);
  put(4, arg0);
  put(12, static_cast<std::uint32_t>(payload.size()));
  put(20, magic ? magic : cmd ^ 0xFFFFFFFFu);
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// The header of a packet without payload, as the bytes of a string (what a
// page writes to a relay).
inline std::string PacketText(std::uint32_t cmd) {
  const auto p = Packet(cmd, 0);
  return std::string(p.begin(), p.end());
}

// The command of a packet (its first four bytes, little-endian); 0 for
// fewer than four bytes.
inline std::uint32_t Command(const std::vector<std::uint8_t>& packet) {
  if (packet.size() < 4) return 0;
  return std::uint32_t(packet[0]) | std::uint32_t(packet[1]) << 8 |
         std::uint32_t(packet[2]) << 16 | std::uint32_t(packet[3]) << 24;
}

// The STLS command, 0x534C5453, as the device sends it.
inline constexpr std::uint32_t kStls = 0x534C5453;

// A socket that can spoil the next bytes it receives: the device's TLS
// server then meets a bad record and answers with a real alert.
class SpoilingSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  explicit SpoilingSocket(tcp::socket s) : sock_(std::move(s)) {}
  executor_type get_executor() { return sock_.get_executor(); }
  lowest_layer_type& lowest_layer() { return sock_.lowest_layer(); }
  tcp::socket& socket() { return sock_; }
  bool spoilNext = false;

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& bufs, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, bufs, started = false](auto& self, boost::system::error_code ec = {},
                                      std::size_t n = 0) mutable {
          if (!started) {
            started = true;
            sock_.async_read_some(bufs, std::move(self));
            return;
          }
          if (spoilNext && n > 0) {
            auto b = *asio::buffer_sequence_begin(bufs);
            static_cast<std::uint8_t*>(b.data())[n - 1] ^= 0x55;  // inside the record's tag
            spoilNext = false;
          }
          self.complete(ec, n);
        },
        token, sock_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& bufs, Token&& token) {
    return sock_.async_write_some(bufs, std::forward<Token>(token));
  }

 private:
  tcp::socket sock_;
};

inline tcp::socket& rawOf(tcp::socket& s) { return s; }
inline tcp::socket& rawOf(SpoilingSocket& s) { return s.socket(); }

// The device's half of the upgrade: sends STLS (arg0 0x01000000), reads the
// agent's 24-byte answer into `reply`, runs the TLS server handshake. Gives
// the TLS stream, or nullptr when the answer or the handshake failed.
template <class Next>
asio::awaitable<std::shared_ptr<asio::ssl::stream<Next>>> Upgrade(
    Next next, std::shared_ptr<asio::ssl::context> ctx, std::shared_ptr<std::vector<std::uint8_t>> reply) {
  constexpr auto use = asio::as_tuple(asio::use_awaitable);
  auto s = std::make_shared<asio::ssl::stream<Next>>(std::move(next), *ctx);
  tcp::socket& raw = rawOf(s->next_layer());
  const std::vector<std::uint8_t> stls = Packet(kStls, 0x01000000);
  co_await asio::async_write(raw, asio::buffer(stls), use);
  reply->resize(24);
  auto [rec, rn] = co_await asio::async_read(raw, asio::buffer(*reply), use);
  if (rec) co_return nullptr;
  auto [ec] = co_await s->async_handshake(asio::ssl::stream_base::server, use);
  if (ec) co_return nullptr;
  co_return s;
}

}  // namespace testdevice
