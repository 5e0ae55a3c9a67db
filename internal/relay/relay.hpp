// The relay pump between a page's WebSocket and a device stream, and the
// close codes that tell the page how a relay ended.
#pragma once

#include "common/error.hpp"
#include "devicestream/devicestream.hpp"
#include "relay/ws.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace relay {

// The device-to-page task reads into one buffer of this size per relay and
// sends each read as one message.
inline constexpr std::size_t kReadChunk = 64 * 1024;
// How often a relay fits its device connection's bound on unacknowledged
// data to the device's receive window (platform::FitUnackedLimit).
inline constexpr std::chrono::seconds kSendWatchInterval{1};

struct CloseCode {
  std::uint16_t code = 1000;
  std::string reason;
  bool operator==(const CloseCode&) const = default;
};

// The close code for how the device side ended; `err` may be absent (no
// kind). End of stream, a closed page, a write after close, a connection
// closed by this side and a reset give 1000 with no reason; ErrNotPaired
// 4001 "not-paired"; ErrUpgradeProtocol or a failure of the TLS layer
// (devicestream's TLS kinds) 4003 "protocol"; anything else 1011 "error".
CloseCode CloseFor(const common::Error& err);

// The close code for a failed dial: a refusal (ECONNREFUSED, on Windows
// WSAECONNREFUSED) gives 4004 "refused", anything else 4002 "unreachable".
CloseCode DialClose(const common::Error& err);

// Relays until one side ends, then closes both: after a device-side end the
// close frame goes first, after a page-side end the device stream goes
// first. Returns without waiting for the task that is still blocked; that
// task owns what it uses and ends when its connection's close reaches it.
// Call on the executor that `ws` and `device` use.
asio::awaitable<void> Pipe(std::shared_ptr<WS> ws, std::shared_ptr<devicestream::DeviceStream> device);

// A plain TCP connection as a device stream.
class TcpStream final : public devicestream::DeviceStream {
 public:
  explicit TcpStream(tcp::socket sock) : sock_(std::move(sock)) {}
  asio::awaitable<common::Result<std::size_t>> ReadSome(asio::mutable_buffer buf) override;
  asio::awaitable<common::Error> WriteAll(asio::const_buffer buf) override;
  void Close() override;
  tcp::socket* Transport() override { return &sock_; }

 private:
  tcp::socket sock_;
};

}  // namespace relay
