// A device connection as the relay pump sees it: a byte stream with read,
// write and close, and the kinds of failure beyond the socket's own that
// decide how the page is told. A plain TCP connection and the TLS-upgrading
// connection both have this face.
#pragma once

#include "common/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <system_error>

namespace devicestream {

class DeviceStream {
 public:
  virtual ~DeviceStream() = default;
  // Reads at least one byte into `buf`, or fails (end of stream included).
  virtual boost::asio::awaitable<common::Result<std::size_t>> ReadSome(
      boost::asio::mutable_buffer buf) = 0;
  // Writes all of `buf`.
  virtual boost::asio::awaitable<common::Error> WriteAll(boost::asio::const_buffer buf) = 0;
  // Closes the connection; a read or write in progress ends with an error.
  virtual void Close() = 0;
  // The TCP connection under the stream, for fitting its options while it
  // lives; nullptr when there is none.
  virtual boost::asio::ip::tcp::socket* Transport() { return nullptr; }
};

// Wraps an established device connection (the TLS-upgrade wrapper).
using WrapFunc = std::function<std::shared_ptr<DeviceStream>(boost::asio::ip::tcp::socket device)>;

// Failures of the TLS upgrade, compared by identity through wrapping.
enum Err {
  ErrNotPaired = 1,    // "not-paired": the device refused the agent's certificate
  ErrUpgradeProtocol,  // "protocol": oversized first packet, or the TLS handshake failed
};
const std::error_category& ErrCategory() noexcept;  // message(): "not-paired", "protocol"
inline std::error_code make_error_code(Err e) noexcept { return {e, ErrCategory()}; }

// Failures of the TLS layer itself: every error of this category. Their
// texts contain "tls:"; a received alert reads "remote error: tls: <alert>".
enum TLSErr {
  ErrRemoteAlert = 1,  // the device sent an alert
  ErrTLS,              // any other failure of the TLS layer
};
const std::error_category& TLSCategory() noexcept;
inline std::error_code make_error_code(TLSErr e) noexcept { return {e, TLSCategory()}; }

// Whether `ec` is a failure of the TLS layer (ErrRemoteAlert, ErrTLS).
inline bool IsTLSFailure(const std::error_code& ec) noexcept {
  return ec.category() == TLSCategory();
}

}  // namespace devicestream

template <>
struct std::is_error_code_enum<devicestream::Err> : std::true_type {};
template <>
struct std::is_error_code_enum<devicestream::TLSErr> : std::true_type {};
