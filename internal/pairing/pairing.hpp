// One ADB wireless pairing with a device: TCP, TLS 1.3 with the agent's
// certificate, SPAKE2 on a password made of the code and exported keying
// material, then an AES-128-GCM exchange of peer-information blocks.
#pragma once

#include "common/error.hpp"
#include "common/io.hpp"
#include "pairing/pair.hpp"
#include "pairing/spake2.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pairing {

namespace asio = boost::asio;

inline constexpr std::size_t kPeerInfoSize = 8192;
inline constexpr std::uint8_t kPeerInfoAdbKey = 0;      // block type: ADB public key
inline constexpr std::uint8_t kPeerInfoDeviceName = 1;  // block type: device name

// Time limits of one pairing. Tests shorten them.
struct Options {
  std::chrono::milliseconds ConnectTimeout{5000};
  // The whole TLS handshake and exchange, counted once the TCP connection
  // is up.
  std::chrono::milliseconds SessionTimeout{20000};
  // The caller's own deadline, if it has one: it shortens both limits above,
  // and running into it counts as a time-out.
  std::optional<std::chrono::steady_clock::time_point> Deadline;
  // Ends the pairing, at whatever step, when it is stopped: the agent is
  // going away. Used on the pairing's executor.
  std::shared_ptr<common::StopSignal> Stop;
};

// The TLS 1.3 client configuration of pairings: the agent's certificate and
// key, no verification of the device, no server name. Made once and shared
// by every pairing. Errors carry OpenSSL's text.
common::Result<std::shared_ptr<asio::ssl::context>> NewClientTLS(X509* cert, EVP_PKEY* key);

// Pairs with the device waiting on host:port (a dotted quad as
// common::ParseIPv4 reads it, or an IPv6 literal; any other text, a name
// included, is ErrUnreachable without a look-up) using the six-digit `code`, handing it `adbKeyText` (the ADB
// public-key text, NUL included). Returns the device's name (possibly empty)
// or exactly one of ErrWrongCode, ErrUnreachable, ErrTimeout, ErrProtocol,
// unwrapped. Host, port and code are not validated here.
//
// Cancelling the awaiting coroutine stops a pairing that is still connecting
// (ErrUnreachable) or in the TLS handshake (ErrProtocol); after the
// handshake only the session's time limit or opts.Stop ends a stalled
// exchange. The connection has keepalive on (platform::SetKeepAlive): a
// device that stops answering fails it with ErrTimeout after about 11 s.
// The TCP connection is closed on every way out. Any number of pairings may
// run at once.
asio::awaitable<common::Result<PairResult>> Pair(std::string host, int port, std::string code,
                                                std::shared_ptr<asio::ssl::context> tls,
                                                std::string adbKeyText, Options opts = {});

// The agent's peer-information block: type 0, then the key text (cut to
// 8191 bytes), zero-filled to 8192 bytes.
std::vector<std::uint8_t> PeerInfo(std::string_view adbKeyText);

// The bytes up to the first NUL, or all of them.
std::string CString(std::span<const std::uint8_t> b);

// ErrTimeout when `err` is a time-out (std::errc::timed_out) or says the
// device stopped answering (platform::IsPeerGone), else `fallback`.
common::Error classify(const common::Error& err, Err fallback);

}  // namespace pairing
