// A device connection that answers the device's STLS request: it watches the
// first ADB packet from the device and, when it is STLS, answers with STLS
// and continues inside a TLS 1.3 client session that presents the agent's
// certificate. Any other first packet reaches the reader unchanged and the
// connection stays in the clear.
#pragma once

#include "common/async_lock.hpp"
#include "common/error.hpp"
#include "devicestream/devicestream.hpp"
#include "keys/keys.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

namespace tlsconnect {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Besides socket errors, the connection fails with the kinds of
// devicestream: ErrNotPaired and ErrUpgradeProtocol for the upgrade, and the
// TLS layer's own ErrRemoteAlert and ErrTLS.

inline constexpr std::uint32_t kCmdStls = 0x534C5453;
inline constexpr std::uint32_t kMaxPayload = 1024 * 1024;  // equal is allowed

// Time limits; tests shorten them.
struct Limits {
  std::chrono::milliseconds firstPacket{10000};  // the device's first packet
  std::chrono::milliseconds handshake{10000};    // the STLS answer and TLS handshake
};

// The agent's TLS client settings with its certificate: TLS 1.3 only, the
// device's certificate not verified, no server name, no session cache, the
// certificate presented whenever the device asks for one; AES-128-GCM
// offered first; read and write buffers released whenever they are empty.
// Made once and shared by every relay. Errors: OpenSSL's, prefixed "tls
// client".
common::Result<std::shared_ptr<asio::ssl::context>> ClientContext(EVP_PKEY* key, X509* cert);
common::Result<std::shared_ptr<asio::ssl::context>> ClientContext(const keys::Identity& id);

class Conn;

// Wraps the device connection; nothing is read or written yet. The first
// ReadSome reads the device's first packet.
std::shared_ptr<Conn> Wrap(tcp::socket raw, std::shared_ptr<asio::ssl::context> cert,
                           Limits limits = {});

// The agent's STLS reply to a device STLS packet carrying `arg0`.
std::array<std::uint8_t, 24> StlsPacket(std::uint32_t arg0);

// The device sent a TLS alert (close-notify is end of stream instead).
bool isTLSAlert(const common::Error& err);
// A failed socket operation (reset, aborted, closed) or a received alert,
// but not a time-out or a peer that stopped answering (platform::IsPeerGone).
bool isReset(const common::Error& err);
// An error of the TLS stream in this module's terms: TLS-layer failures get
// texts with "tls:", an end without close-notify is end of stream, socket
// errors pass unchanged.
common::Error tlsError(const boost::system::error_code& ec);

// One relayed device connection. ReadSome runs only on the relay's
// device-to-page task, WriteAll only on its page-to-device task; Close may
// come from anywhere on the same executor, at any time.
//
// After the upgrade the TLS layer reads and writes raw_ itself, without
// blocking, through a BIO of this class; when raw_ is not ready the task
// waits for it and calls again. So a connection holds no buffers of its own
// for TLS, and the TLS layer's buffers exist only while bytes are in them.
class Conn final : public devicestream::DeviceStream, public std::enable_shared_from_this<Conn> {
 public:
  Conn(tcp::socket raw, std::shared_ptr<asio::ssl::context> cert, Limits limits);

  // After an upgrade and before any data came through TLS, end of stream,
  // an alert or a socket failure give ErrNotPaired. The first call may give
  // firstPacket's errors.
  asio::awaitable<common::Result<std::size_t>> ReadSome(asio::mutable_buffer buf) override;
  // Waits while the STLS answer and handshake run, then writes to the
  // current stream (raw or TLS).
  asio::awaitable<common::Error> WriteAll(asio::const_buffer buf) override;
  // Closes the TCP connection; no close-notify is sent.
  void Close() override;
  tcp::socket* Transport() override { return &raw_; }

  bool Upgraded() const { return upgrade_; }

 private:
  struct sslFree {
    void operator()(SSL* s) const { SSL_free(s); }
  };
  static int bioRead(BIO* b, char* data, int len);
  static int bioWrite(BIO* b, const char* data, int len);
  // Runs `op`, one call of the TLS layer giving 1 on success, until it
  // succeeds or fails for good, waiting while raw_ is not ready.
  template <class Op>
  asio::awaitable<boost::system::error_code> tlsRun(Op op);
  boost::system::error_code tlsFailure(int sslError) const;

  asio::awaitable<common::Error> firstPacket();
  asio::awaitable<common::Error> upgrade(std::uint32_t arg0);
  common::Error readError(const boost::system::error_code& ec, std::size_t got) const;
  void setDeadline(std::chrono::milliseconds limit);
  void clearDeadline();

  std::shared_ptr<asio::ssl::context> cert_;
  common::AsyncLock mu_;  // every write, and the whole upgrade
  tcp::socket raw_;
  std::unique_ptr<SSL, sslFree> ssl_;  // the TLS session over raw_; cur once upgrade_ is set
  boost::system::error_code sockErr_;  // the failure of the TLS layer's last socket call
  boost::system::error_code heldErr_;  // a read failure behind bytes already given
  std::vector<std::uint8_t> pending_;
  std::size_t pendingPos_ = 0;
  bool started_ = false;
  bool upgrade_ = false;
  bool gotData_ = false;

  Limits limits_;
  asio::steady_timer deadline_;
  unsigned deadlineGen_ = 0;  // which deadline the pending timer belongs to
  bool timedOut_ = false;
};

}  // namespace tlsconnect
