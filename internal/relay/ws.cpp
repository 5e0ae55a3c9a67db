#include "relay/ws.hpp"

#include "relay/fastwrite.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace relay {
namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

class wsCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "websocket"; }
  std::string message(int ev) const override {
    switch (ev) {
      case ErrClosed: return "websocket closed";
      case ErrWriteAfterClose: return "websocket write after close";
    }
    return "websocket error";
  }
};

common::Error ioError(const boost::system::error_code& ec) {
  return common::Error{std::error_code(ec), ec.message()};
}

// Writes the frame header for a payload of `len` bytes into `out` and gives
// its size (2, 4 or 10 bytes).
std::size_t encodeHeader(std::uint8_t opcode, std::uint64_t len, std::uint8_t* out) {
  out[0] = 0x80 | (opcode & 0x0f);
  if (len < 126) {
    out[1] = static_cast<std::uint8_t>(len);
    return 2;
  }
  if (len <= 0xffff) {
    out[1] = 126;
    out[2] = static_cast<std::uint8_t>(len >> 8);
    out[3] = static_cast<std::uint8_t>(len);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(len >> (56 - 8 * i));
  return 10;
}

void unmask(std::uint8_t* p, std::size_t n, const std::uint8_t key[4]) {
  // Eight bytes at a time; the key repeats every four bytes, so an 8-byte
  // word of it lines up with every 8-byte step from the payload's start.
  std::uint8_t k8[8];
  for (int i = 0; i < 8; ++i) k8[i] = key[i % 4];
  std::uint64_t kw;
  std::memcpy(&kw, k8, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    w ^= kw;
    std::memcpy(p + i, &w, 8);
  }
  for (; i < n; ++i) p[i] ^= key[i % 4];
}

}  // namespace

const std::error_category& WsCategory() noexcept {
  static const wsCategory cat;
  return cat;
}

bool headerHasToken(const http::fields& h, std::string_view name, std::string_view token) {
  auto range = h.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view v = it->value();
    while (true) {
      const auto comma = v.find(',');
      std::string_view piece = v.substr(0, comma);
      const auto b = piece.find_first_not_of(" \t");
      const auto e = piece.find_last_not_of(" \t");
      piece = b == std::string_view::npos ? std::string_view{} : piece.substr(b, e - b + 1);
      if (boost::beast::iequals(piece, token)) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

std::optional<std::string> UpgradeKey(const http::fields& req) {
  auto first = [&](http::field f) -> std::string_view {
    auto it = req.find(f);
    return it == req.end() ? std::string_view{} : std::string_view(it->value());
  };
  const std::string_view key = first(http::field::sec_websocket_key);
  if (key.empty()) return std::nullopt;
  if (!boost::beast::iequals(first(http::field::upgrade), "websocket")) return std::nullopt;
  if (!headerHasToken(req, "Connection", "upgrade")) return std::nullopt;
  return std::string(key);
}

std::string acceptValue(std::string_view key) {
  std::string in(key);
  in += kHandshakeGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

std::vector<std::uint8_t> encodeFrame(std::uint8_t opcode, asio::const_buffer payload) {
  std::uint8_t hdr[10];
  const std::size_t hn = encodeHeader(opcode, payload.size(), hdr);
  std::vector<std::uint8_t> out(hn + payload.size());
  std::memcpy(out.data(), hdr, hn);
  if (payload.size() > 0) std::memcpy(out.data() + hn, payload.data(), payload.size());
  return out;
}

WS::WS(tcp::socket conn, std::string buffered, std::size_t readBuffer)
    : conn_(std::move(conn)),
      rbufSize_(std::max({readBuffer, kMaxHeader, buffered.size()})),
      // Left uninitialized: an idle relay's buffer pages are never touched.
      rbuf_(new std::uint8_t[rbufSize_]),
      rend_(buffered.size()),
      wmu_(conn_.get_executor()) {
  std::copy(buffered.begin(), buffered.end(), rbuf_.get());
}

asio::awaitable<common::Error> WS::fill(std::size_t n) {
  const std::size_t have = rend_ - rpos_;
  if (have >= n) co_return common::Error{};
  if (have == 0) {
    rpos_ = rend_ = 0;
  } else if (rpos_ + n > rbufSize_) {
    // No room behind what is buffered: move it to the front.
    std::memmove(rbuf_.get(), rbuf_.get() + rpos_, have);
    rpos_ = 0;
    rend_ = have;
  }
  const auto room = asio::buffer(rbuf_.get() + rend_, rbufSize_ - rend_);
  auto [ec, got] = co_await asio::async_read(conn_, room, AtLeast{n - have}, kUse);
  rend_ += got;
  if (rend_ - rpos_ < n) co_return ioError(ec ? ec : asio::error::eof);
  co_return common::Error{};
}

asio::awaitable<common::Error> WS::readInto(std::uint8_t* dst, std::size_t n) {
  if (n == 0) co_return common::Error{};  // dst may be null then
  const std::size_t take = std::min(rend_ - rpos_, n);
  std::memcpy(dst, rbuf_.get() + rpos_, take);
  rpos_ += take;
  if (take == n) co_return common::Error{};
  dst += take;
  n -= take;
  if (n >= rbufSize_) {
    // A large remainder goes straight into dst.
    auto [ec, got] = co_await asio::async_read(conn_, asio::buffer(dst, n), AtLeast{n}, kUse);
    if (ec) co_return ioError(ec);
    co_return common::Error{};
  }
  if (auto err = co_await fill(n)) co_return err;
  std::memcpy(dst, rbuf_.get() + rpos_, n);
  rpos_ += n;
  co_return common::Error{};
}

asio::awaitable<common::Result<std::span<const std::uint8_t>>> WS::ReadMessage() {
  big_ = {};  // the previous message, if it was gathered there
  for (;;) {
    if (auto err = co_await fill(2)) co_return err;
    const bool fin = (rbuf_[rpos_] & 0x80) != 0;
    const std::uint8_t opcode = rbuf_[rpos_] & 0x0f;
    const bool masked = (rbuf_[rpos_ + 1] & 0x80) != 0;
    std::uint64_t len = rbuf_[rpos_ + 1] & 0x7f;
    const std::size_t width = len == 126 ? 2 : len == 127 ? 8 : 0;
    if (auto err = co_await fill(2 + width)) co_return err;
    if (width > 0) {
      len = 0;
      for (std::size_t i = 0; i < width; ++i) len = (len << 8) | rbuf_[rpos_ + 2 + i];
    }
    // Both limits hold before anything is allocated or read; len is at
    // most kMaxMessage in the second test, so the sum cannot wrap.
    if (len > kMaxMessage || big_.size() + len > kMaxMessage) {
      co_return common::Failure("websocket message too large");
    }
    const std::size_t headerLen = 2 + width + (masked ? 4 : 0);
    if (auto err = co_await fill(headerLen)) co_return err;
    std::uint8_t key[4] = {};
    if (masked) std::memcpy(key, rbuf_.get() + rpos_ + 2 + width, 4);
    rpos_ += headerLen;

    const std::size_t n = static_cast<std::size_t>(len);
    const bool control = opcode == kOpClose || opcode == kOpPing || opcode == kOpPong;
    std::uint8_t* payload = nullptr;
    std::vector<std::uint8_t> oversizedControl;  // a control frame too large for rbuf_
    if (n <= rbufSize_ && (control || (fin && big_.empty()))) {
      // The usual case: the whole payload fits the read buffer and is used
      // from there.
      if (auto err = co_await fill(n)) co_return err;
      payload = rbuf_.get() + rpos_;
      rpos_ += n;
    } else if (!control) {
      big_.resize(big_.size() + n);
      payload = big_.data() + big_.size() - n;
      if (auto err = co_await readInto(payload, n)) co_return err;
    } else {
      oversizedControl.resize(n);
      payload = oversizedControl.data();
      if (auto err = co_await readInto(payload, n)) co_return err;
    }
    if (masked) unmask(payload, n, key);

    switch (opcode) {
      case kOpClose:
        // The page's own code and reason are not looked at.
        co_await Close(1000, "");
        co_return common::Error{make_error_code(ErrClosed)};
      case kOpPing:
        co_await write(kOpPong, asio::buffer(payload, n));  // a failed pong is ignored
        continue;
      case kOpPong:
        continue;
      default:
        if (!fin) continue;
        if (big_.empty()) co_return std::span<const std::uint8_t>(payload, n);
        co_return std::span<const std::uint8_t>(big_.data(), big_.size());
    }
  }
}

asio::awaitable<common::Error> WS::write(std::uint8_t opcode, asio::const_buffer payload) {
  if (!co_await wmu_.Lock()) co_return ioError(asio::error::operation_aborted);
  common::LockGuard guard(wmu_);
  if (done_) co_return common::Error{make_error_code(ErrWriteAfterClose)};
  // Header and payload leave in one gathered write, so the page never sees
  // a header waiting for its payload and no copy of the payload is made.
  std::uint8_t hdr[10];
  const std::size_t hn = encodeHeader(opcode, payload.size(), hdr);
  const std::array<asio::const_buffer, 2> bufs{asio::buffer(hdr, hn), payload};
  if (auto ec = co_await WriteAllNow(conn_, bufs)) co_return ioError(ec);
  co_return common::Error{};
}

asio::awaitable<common::Error> WS::WriteBinary(asio::const_buffer payload) {
  co_return co_await write(kOpBinary, payload);
}

asio::awaitable<void> WS::sendClose(std::uint16_t code, std::string reason) {
  if (!co_await wmu_.Lock()) co_return;
  common::LockGuard guard(wmu_);
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xff));
  payload += reason;
  const auto frame = encodeFrame(kOpClose, asio::buffer(payload));
  co_await asio::async_write(conn_, asio::buffer(frame), kUse);  // result ignored
}

asio::awaitable<void> WS::waitIdle() {
  // Kept as two statements: GCC 12 miscompiles `if (co_await ...)` as the
  // last statement of a void coroutine.
  const bool locked = co_await wmu_.Lock();
  if (locked) wmu_.Unlock();
  co_return;
}

asio::awaitable<void> WS::Close(std::uint16_t code, std::string reason) {
  using namespace asio::experimental::awaitable_operators;
  const bool first = !done_;
  done_ = true;  // from here on every write is refused
  asio::steady_timer limit(conn_.get_executor(), closeLimit);
  if (first) {
    co_await (sendClose(code, std::move(reason)) || limit.async_wait(kUse));
  } else {
    // A close frame may still be on its way: let it finish whole.
    co_await (waitIdle() || limit.async_wait(kUse));
  }
  boost::system::error_code ec;
  conn_.close(ec);
}

asio::awaitable<common::Result<std::shared_ptr<WS>>> Accept(tcp::socket conn, std::string buffered,
                                                             std::string key) {
  std::string reply =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  reply += acceptValue(key);
  reply += "\r\n\r\n";
  auto [ec, n] = co_await asio::async_write(conn, asio::buffer(reply), kUse);
  if (ec) {
    boost::system::error_code ignored;
    conn.close(ignored);
    co_return ioError(ec);
  }
  boost::system::error_code ignored;
  conn.set_option(tcp::no_delay(true), ignored);
  co_return std::make_shared<WS>(std::move(conn), std::move(buffered));
}

}  // namespace relay
