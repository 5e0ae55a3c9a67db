#include "tlsconnect/tlsconnect.hpp"

#include "platform/sockets.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

namespace tlsconnect {

using devicestream::ErrNotPaired;
using devicestream::ErrRemoteAlert;
using devicestream::ErrTLS;
using devicestream::ErrUpgradeProtocol;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

void putLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

common::Error ioError(const boost::system::error_code& ec) {
  return common::Error{std::error_code(ec), ec.message()};
}

common::Error timeoutError() {
  return common::Error{std::make_error_code(std::errc::timed_out), "read tcp: i/o timeout"};
}

// The BIO through which the TLS layer reads and writes a Conn's socket.
// BIO_flush must succeed, and BIO_eof tells an end of the connection (which
// the TLS layer reports as a truncated stream) from a failed read.
long bioCtrl(BIO* b, int cmd, long, void*) {
  if (cmd == BIO_CTRL_FLUSH) return 1;
  if (cmd == BIO_CTRL_EOF) return BIO_test_flags(b, BIO_FLAGS_IN_EOF) ? 1 : 0;
  return 0;
}

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

common::Result<std::shared_ptr<asio::ssl::context>> ClientContext(EVP_PKEY* key, X509* cert) {
  std::shared_ptr<asio::ssl::context> ctx;
  try {
    ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  } catch (const boost::system::system_error& e) {
    return common::Failure(std::string("tls client: ") + e.what());
  }
  SSL_CTX* c = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) != 1) {
    return common::LastSslError("tls client");
  }
  SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  // Phones with hardware AES prefer AES-128-GCM; offering it first lets a
  // device that follows the client's order pick it.
  if (SSL_CTX_set_ciphersuites(c, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                                  "TLS_CHACHA20_POLY1305_SHA256") != 1) {
    return common::LastSslError("tls client");
  }
  // An idle relay keeps no TLS buffers: they are freed whenever they are
  // empty. Reads take whatever has arrived, several records at a time, into
  // a buffer that holds four full records.
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                          SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_read_ahead(c, 1);
  SSL_CTX_set_default_read_buffer_len(c, 4 * SSL3_RT_MAX_ENCRYPTED_LENGTH);
  if (SSL_CTX_use_certificate(c, cert) != 1 || SSL_CTX_use_PrivateKey(c, key) != 1 ||
      SSL_CTX_check_private_key(c) != 1) {
    return common::LastSslError("tls client");
  }
  return ctx;
}

common::Result<std::shared_ptr<asio::ssl::context>> ClientContext(const keys::Identity& id) {
  return ClientContext(id.Key.get(), id.Cert.get());
}

std::shared_ptr<Conn> Wrap(tcp::socket raw, std::shared_ptr<asio::ssl::context> cert,
                           Limits limits) {
  return std::make_shared<Conn>(std::move(raw), std::move(cert), limits);
}

std::array<std::uint8_t, 24> StlsPacket(std::uint32_t arg0) {
  std::array<std::uint8_t, 24> p{};
  putLe32(p.data(), kCmdStls);
  putLe32(p.data() + 4, arg0);
  putLe32(p.data() + 20, kCmdStls ^ 0xFFFFFFFFu);
  return p;
}

bool isTLSAlert(const common::Error& err) { return err.kind == ErrRemoteAlert; }

bool isReset(const common::Error& err) {
  // A device that stopped answering did not turn the agent down: it left.
  return isTLSAlert(err) ||
         (common::IsSystemError(err.kind) && !platform::IsPeerGone(err.kind));
}

common::Error tlsError(const boost::system::error_code& ec) {
  if (ec == asio::ssl::error::stream_truncated) {
    // The device ended the TCP connection without close-notify.
    return ioError(asio::error::eof);
  }
  if (ec.category() == asio::error::get_ssl_category()) {
    const auto code = static_cast<unsigned long>(static_cast<unsigned int>(ec.value()));
    const int reason = ERR_GET_REASON(code);
    if (reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256) {
      const int alert = reason - SSL_AD_REASON_OFFSET;
      return common::Error{make_error_code(ErrRemoteAlert),
                           "remote error: tls: " + lower(SSL_alert_desc_string_long(alert))};
    }
    const char* text = ERR_reason_error_string(code);
    return common::Error{make_error_code(ErrTLS), "tls: " + (text ? std::string(text) : ec.message())};
  }
  if (ec.category() == asio::ssl::error::get_stream_category()) {
    return common::Error{make_error_code(ErrTLS), "tls: " + ec.message()};
  }
  return ioError(ec);
}

Conn::Conn(tcp::socket raw, std::shared_ptr<asio::ssl::context> cert, Limits limits)
    : cert_(std::move(cert)),
      mu_(raw.get_executor()),
      raw_(std::move(raw)),
      limits_(limits),
      deadline_(raw_.get_executor()) {}

void Conn::setDeadline(std::chrono::milliseconds limit) {
  timedOut_ = false;
  const unsigned gen = ++deadlineGen_;
  deadline_.expires_after(limit);
  // Like a socket deadline: when it passes, whatever waits on raw_ (a read,
  // or the handshake's reads and writes) fails. The handler keeps the Conn
  // alive until the timer has finished; the generation check keeps a
  // completion that was already queued when the deadline was cleared from
  // hitting the reads that follow.
  deadline_.async_wait([self = shared_from_this(), gen](boost::system::error_code ec) {
    if (ec || gen != self->deadlineGen_) return;
    self->timedOut_ = true;
    boost::system::error_code ignored;
    self->raw_.cancel(ignored);
  });
}

void Conn::clearDeadline() {
  ++deadlineGen_;
  deadline_.cancel();
}

common::Error Conn::readError(const boost::system::error_code& ec, std::size_t got) const {
  if (timedOut_) return timeoutError();
  if (ec == asio::error::eof && got > 0) return common::Failure("unexpected EOF");
  return ioError(ec);
}

asio::awaitable<common::Error> Conn::firstPacket() {
  setDeadline(limits_.firstPacket);
  std::uint8_t hdr[24];
  auto [ec, got] = co_await asio::async_read(raw_, asio::buffer(hdr), kUse);
  if (ec) {
    auto err = readError(ec, got);
    clearDeadline();
    co_return err;
  }
  const std::uint32_t command = le32(hdr);
  const std::uint32_t arg0 = le32(hdr + 4);
  const std::uint32_t length = le32(hdr + 12);
  if (length > kMaxPayload) co_return common::Error{make_error_code(ErrUpgradeProtocol)};

  std::vector<std::uint8_t> packet(hdr, hdr + sizeof hdr);
  packet.resize(sizeof hdr + length);
  if (length > 0) {
    auto [pec, pgot] =
        co_await asio::async_read(raw_, asio::buffer(packet.data() + sizeof hdr, length), kUse);
    if (pec) co_return readError(pec, pgot);
  }
  if (command == kCmdStls) co_return co_await upgrade(arg0);  // its payload is dropped

  clearDeadline();
  pending_ = std::move(packet);
  co_return common::Error{};
}

asio::awaitable<common::Error> Conn::upgrade(std::uint32_t arg0) {
  // Held across the answer and the handshake, so no page byte reaches raw_
  // in the middle of them.
  if (!co_await mu_.Lock()) co_return common::Error{make_error_code(ErrUpgradeProtocol)};
  common::LockGuard guard(mu_);

  const auto reply = StlsPacket(arg0);
  auto [wec, wn] = co_await asio::async_write(raw_, asio::buffer(reply), kUse);
  if (wec) co_return readError(wec, 0);

  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tlsconnect socket");
    if (m) {
      BIO_meth_set_read(m, &Conn::bioRead);
      BIO_meth_set_write(m, &Conn::bioWrite);
      BIO_meth_set_ctrl(m, bioCtrl);
      BIO_meth_set_create(m, bioCreate);
    }
    return m;
  }();
  ssl_.reset(SSL_new(cert_->native_handle()));
  BIO* bio = method && ssl_ ? BIO_new(method) : nullptr;
  boost::system::error_code nbec;
  raw_.non_blocking(true, nbec);  // the BIO's reads and writes must not block
  if (!bio || nbec) {
    BIO_free(bio);
    co_return common::Error{make_error_code(ErrUpgradeProtocol)};
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_.get(), bio, bio);
  SSL_set_connect_state(ssl_.get());

  setDeadline(limits_.handshake);
  const auto hec = co_await tlsRun([this] { return SSL_do_handshake(ssl_.get()); });
  if (hec) {
    if (timedOut_) co_return common::Error{make_error_code(ErrUpgradeProtocol)};
    if (isTLSAlert(tlsError(hec))) co_return common::Error{make_error_code(ErrNotPaired)};
    co_return common::Error{make_error_code(ErrUpgradeProtocol)};
  }
  clearDeadline();
  upgrade_ = true;
  co_return common::Error{};
}

asio::awaitable<common::Result<std::size_t>> Conn::ReadSome(asio::mutable_buffer buf) {
  if (!started_) {
    started_ = true;
    if (auto err = co_await firstPacket()) co_return err;
  }
  if (pendingPos_ < pending_.size()) {
    const std::size_t n = std::min(buf.size(), pending_.size() - pendingPos_);
    std::memcpy(buf.data(), pending_.data() + pendingPos_, n);
    pendingPos_ += n;
    if (pendingPos_ == pending_.size()) {
      pending_ = {};
      pendingPos_ = 0;
    }
    co_return n;
  }

  if (!upgrade_) {
    auto [ec, n] = co_await raw_.async_read_some(buf, kUse);
    if (n > 0 || !ec) co_return n;
    co_return ioError(ec);
  }
  // One read of the socket may bring several records: the reads that follow
  // take what is left of them without waiting, until buf is full. A failure
  // among them is given by the next call, after the bytes before it.
  auto* data = static_cast<char*>(buf.data());
  std::size_t n = 0;
  auto ec = std::exchange(heldErr_, {});
  if (!ec) {
    ec = co_await tlsRun([&] {
      return buf.size() == 0 ? 1 : SSL_read_ex(ssl_.get(), data, buf.size(), &n);
    });
  }
  while (!ec && n > 0 && n < buf.size() && SSL_has_pending(ssl_.get())) {
    std::size_t more = 0;
    ERR_clear_error();
    sockErr_ = {};
    const int r = SSL_read_ex(ssl_.get(), data + n, buf.size() - n, &more);
    if (r != 1) {
      const int e = SSL_get_error(ssl_.get(), r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) heldErr_ = tlsFailure(e);
      ERR_clear_error();
      break;
    }
    n += more;
  }
  if (n > 0) {
    gotData_ = true;
    co_return n;
  }
  if (!ec) co_return n;
  auto err = tlsError(ec);
  if (!gotData_ && (common::Is(err.kind, asio::error::eof) || isTLSAlert(err) ||
                    isReset(err))) {
    // Nothing came through TLS yet: the device let the handshake finish,
    // then turned the agent's certificate down.
    co_return common::Error{make_error_code(ErrNotPaired)};
  }
  co_return err;
}

asio::awaitable<common::Error> Conn::WriteAll(asio::const_buffer buf) {
  if (!co_await mu_.Lock()) co_return ioError(asio::error::operation_aborted);
  common::LockGuard guard(mu_);
  if (upgrade_) {
    // Each call writes at least one record; records are as large as TLS
    // allows.
    const auto* data = static_cast<const char*>(buf.data());
    for (std::size_t done = 0; done < buf.size();) {
      std::size_t n = 0;
      const auto ec = co_await tlsRun(
          [&] { return SSL_write_ex(ssl_.get(), data + done, buf.size() - done, &n); });
      if (ec) co_return tlsError(ec);
      done += n;
    }
  } else {
    auto [ec, n] = co_await asio::async_write(raw_, buf, kUse);
    if (ec) co_return ioError(ec);
  }
  co_return common::Error{};
}

int Conn::bioRead(BIO* b, char* data, int len) {
  auto* c = static_cast<Conn*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (len <= 0) return 0;
  boost::system::error_code ec;
  const std::size_t n = c->raw_.read_some(asio::buffer(data, static_cast<std::size_t>(len)), ec);
  if (!ec) return static_cast<int>(n);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    BIO_set_retry_read(b);
    return -1;
  }
  if (ec == asio::error::eof) {
    BIO_set_flags(b, BIO_FLAGS_IN_EOF);
    return 0;
  }
  c->sockErr_ = ec;
  return -1;
}

int Conn::bioWrite(BIO* b, const char* data, int len) {
  auto* c = static_cast<Conn*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (len <= 0) return 0;
  boost::system::error_code ec;
  const std::size_t n = c->raw_.write_some(asio::buffer(data, static_cast<std::size_t>(len)), ec);
  if (!ec) return static_cast<int>(n);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    BIO_set_retry_write(b);
    return -1;
  }
  c->sockErr_ = ec;
  return -1;
}

template <class Op>
asio::awaitable<boost::system::error_code> Conn::tlsRun(Op op) {
  for (;;) {
    ERR_clear_error();
    sockErr_ = {};
    const int r = op();
    if (r == 1) co_return boost::system::error_code{};
    const int e = SSL_get_error(ssl_.get(), r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) co_return tlsFailure(e);
    auto [ec] = co_await raw_.async_wait(
        e == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write, kUse);
    if (ec) co_return ec;
  }
}

// The failure in the terms of the TLS stream of Asio, which tlsError reads.
boost::system::error_code Conn::tlsFailure(int sslError) const {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (sslError == SSL_ERROR_ZERO_RETURN) return asio::error::eof;  // close-notify
  if (sslError == SSL_ERROR_SYSCALL && sockErr_) return sockErr_;
  if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    return asio::ssl::error::stream_truncated;
  }
  if (code == 0) return asio::ssl::error::unspecified_system_error;
  return {static_cast<int>(code), asio::error::get_ssl_category()};
}

void Conn::Close() {
  boost::system::error_code ignored;
  raw_.close(ignored);
  clearDeadline();
}

}  // namespace tlsconnect
