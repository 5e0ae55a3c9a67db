// The server side of a WebSocket, cut down to what the device relay needs:
// the opening handshake on a connection taken over from the HTTP server,
// whole messages from the page, binary messages to the page, pongs and
// close. Payloads are opaque bytes: text and binary messages alike, no
// extension, no subprotocol, no UTF-8 check.
#pragma once

#include "common/error.hpp"
#include "common/async_lock.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace relay {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Error kinds of the WebSocket side, compared by identity.
enum WsErr {
  ErrClosed = 1,       // "websocket closed": the page sent a close frame
  ErrWriteAfterClose,  // a frame was offered after Close began
};
const std::error_category& WsCategory() noexcept;
inline std::error_code make_error_code(WsErr e) noexcept { return {e, WsCategory()}; }

inline constexpr std::string_view kHandshakeGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Largest frame payload and largest message; equal is allowed.
inline constexpr std::uint64_t kMaxMessage = 16 * 1024 * 1024;
// A 64 KiB message and its largest header fit the read buffer whole, so the
// usual message is read in one call and unmasked where it lies. Larger
// payloads are read straight into a buffer of their own.
inline constexpr std::size_t kMaxHeader = 14;  // 2 + 8 length bytes + 4 mask bytes
inline constexpr std::size_t kReadBuffer = 64 * 1024 + kMaxHeader;

enum Opcode : std::uint8_t {
  kOpContinuation = 0,
  kOpText = 1,
  kOpBinary = 2,
  kOpClose = 8,
  kOpPing = 9,
  kOpPong = 10,
};

// The Sec-WebSocket-Key of a request that asks for a WebSocket, or nullopt
// when the request is not one: an empty key, an Upgrade other than
// "websocket" (whole value, any case), or no "upgrade" token in Connection.
std::optional<std::string> UpgradeKey(const http::fields& req);

// True when one comma-separated item of any `name` header equals `token`,
// ignoring case and surrounding white space.
bool headerHasToken(const http::fields& h, std::string_view name, std::string_view token);

// base64(SHA-1(key + GUID)), the Sec-WebSocket-Accept value.
std::string acceptValue(std::string_view key);

// One unfragmented frame from the server: FIN, the opcode, the length in
// its shortest form, the payload unmasked.
std::vector<std::uint8_t> encodeFrame(std::uint8_t opcode, asio::const_buffer payload);

// Leaves the elements that resize adds uninitialized: every byte of a
// message buffer is written by a read before anything looks at it.
template <class T>
struct uninitAlloc : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = uninitAlloc<U>;
  };
  uninitAlloc() = default;
  template <class U>
  uninitAlloc(const uninitAlloc<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// One WebSocket after its handshake. Shared by the relay's tasks: one reader
// (ReadMessage), any number of writers; every frame goes out whole under
// the write lock. Use it on one executor.
class WS {
 public:
  // `buffered`: bytes the page sent behind its upgrade request, which come
  // before anything read from `conn`. `readBuffer` (at least kMaxHeader)
  // is for tests that want every edge of the buffer crossed often.
  WS(tcp::socket conn, std::string buffered, std::size_t readBuffer = kReadBuffer);

  // The next whole message (text or binary, fragments joined). Answers pings
  // with pongs and ignores pongs on the way. Errors: ErrClosed when the page
  // sent a close frame (answered with 1000 and the connection closed),
  // "websocket message too large" when a frame or the message would pass
  // 16 MiB (found before the payload is read), or the read's error.
  // The bytes belong to the WS and stay valid until the next call: a message
  // that arrives in one frame is unmasked where it was read, not copied.
  asio::awaitable<common::Result<std::span<const std::uint8_t>>> ReadMessage();

  // Sends one binary frame. ErrWriteAfterClose once Close has begun, or the
  // write's error.
  asio::awaitable<common::Error> WriteBinary(asio::const_buffer payload);

  // Sends a close frame with `code` and `reason` (only on the first call),
  // then closes the connection (on every call). Waits at most closeLimit for
  // a frame in progress and for its own frame: a page that reads nothing
  // must not hold the relay open.
  asio::awaitable<void> Close(std::uint16_t code, std::string reason);

  bool Done() const { return done_; }
  std::chrono::milliseconds closeLimit{2000};

 private:
  asio::awaitable<common::Error> write(std::uint8_t opcode, asio::const_buffer payload);
  asio::awaitable<void> sendClose(std::uint16_t code, std::string reason);
  asio::awaitable<void> waitIdle();  // until no frame is being written
  // Until at least n <= rbufSize_ bytes are buffered from rpos_ on.
  asio::awaitable<common::Error> fill(std::size_t n);
  // The next n bytes, whatever their number, into dst: first what rbuf_
  // holds, then large remainders straight from the socket.
  asio::awaitable<common::Error> readInto(std::uint8_t* dst, std::size_t n);

  tcp::socket conn_;
  std::size_t rbufSize_;
  std::unique_ptr<std::uint8_t[]> rbuf_;  // read buffer: bytes [rpos_, rend_) not yet taken
  std::size_t rpos_ = 0;
  std::size_t rend_ = 0;
  // Messages in several frames, or too large for rbuf_, are gathered here.
  std::vector<std::uint8_t, uninitAlloc<std::uint8_t>> big_;
  common::AsyncLock wmu_;
  bool done_ = false;
};

// Writes the 101 reply to the taken-over connection and gives the WS; on a
// write failure closes the connection and gives the error. Switches on TCP
// no-delay. The caller has checked the request with UpgradeKey.
asio::awaitable<common::Result<std::shared_ptr<WS>>> Accept(tcp::socket conn, std::string buffered,
                                                             std::string key);

}  // namespace relay

template <>
struct std::is_error_code_enum<relay::WsErr> : std::true_type {};
