// Framing and cipher of the pairing exchange inside the TLS channel.
//
// A packet is a 6-byte header (version 1, type, big-endian payload length)
// and its payload. Peer-information blocks travel sealed with AES-128-GCM
// under a key derived from the SPAKE2 result.
#pragma once

#include "common/error.hpp"

#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace pairing {

namespace asio = boost::asio;

inline constexpr std::uint8_t kPacketVersion = 1;
inline constexpr std::uint8_t kTypeSpake2 = 0;
inline constexpr std::uint8_t kTypePeerInfo = 1;
inline constexpr std::size_t kHeaderSize = 6;
inline constexpr std::size_t kMaxPayload = 16384;

using Bytes = std::vector<std::uint8_t>;

inline common::Error streamError(const boost::system::error_code& ec) {
  return common::Error{std::error_code(ec), ec.message()};
}

// Writes header and payload as one buffer in one write call. Returns the
// stream's error, or nothing. The payload size is not checked.
template <class Stream>
asio::awaitable<common::Error> WritePacket(Stream& s, std::uint8_t type,
                                           std::span<const std::uint8_t> payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  Bytes buf(kHeaderSize + payload.size());
  buf[0] = kPacketVersion;
  buf[1] = type;
  buf[2] = static_cast<std::uint8_t>(n >> 24);
  buf[3] = static_cast<std::uint8_t>(n >> 16);
  buf[4] = static_cast<std::uint8_t>(n >> 8);
  buf[5] = static_cast<std::uint8_t>(n);
  std::copy(payload.begin(), payload.end(), buf.begin() + kHeaderSize);
  auto [ec, written] =
      co_await asio::async_write(s, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return streamError(ec);
  co_return common::Error{};
}

// Reads one packet of type `want` and returns its payload. The header is
// checked in this order: version ("unsupported header version N"), type
// ("unexpected packet type N"), length 1..16384 ("bad payload size"). Stream
// failures, the stream ending early included, come back unchanged.
template <class Stream>
asio::awaitable<common::Result<Bytes>> ReadPacket(Stream& s, std::uint8_t want) {
  std::array<std::uint8_t, kHeaderSize> h;
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(h), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return streamError(ec);
  if (h[0] != kPacketVersion) {
    co_return common::Failure("unsupported header version " + std::to_string(h[0]));
  }
  if (h[1] != want) co_return common::Failure("unexpected packet type " + std::to_string(h[1]));
  const std::uint32_t len = (std::uint32_t{h[2]} << 24) | (std::uint32_t{h[3]} << 16) |
                            (std::uint32_t{h[4]} << 8) | std::uint32_t{h[5]};
  if (len < 1 || len > kMaxPayload) co_return common::Failure("bad payload size");
  Bytes payload(len);
  auto [ec2, m] =
      co_await asio::async_read(s, asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
  if (ec2) co_return streamError(ec2);
  co_return payload;
}

// The 12-byte GCM nonce for a message counter: the counter little-endian in
// bytes 0..7, then four zero bytes.
std::array<std::uint8_t, 12> nonce(std::uint64_t counter);

// AES-128-GCM keyed from the SPAKE2 key, with one nonce counter per
// direction. Belongs to one session; not safe for concurrent use.
class aead {
 public:
  // Seals with the next sending nonce: ciphertext followed by the 16-byte
  // tag, no additional data.
  Bytes seal(std::span<const std::uint8_t> plaintext);
  // Opens with the next receiving nonce (the counter advances even when the
  // tag does not verify). Error: "aead: message authentication failed".
  common::Result<Bytes> open(std::span<const std::uint8_t> sealed);

 private:
  friend common::Result<aead> NewAEAD(std::span<const std::uint8_t> key);
  using cipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
  aead(cipherCtx enc, cipherCtx dec) : encCtx_(std::move(enc)), decCtx_(std::move(dec)) {}

  cipherCtx encCtx_;
  cipherCtx decCtx_;
  std::uint64_t enc_ = 0;
  std::uint64_t dec_ = 0;
};

// Derives the AES-128 key with HKDF-SHA256 (no salt, info
// "adb pairing_auth aes-128-gcm key") from the 64-byte SPAKE2 key.
// Errors carry OpenSSL's text.
common::Result<aead> NewAEAD(std::span<const std::uint8_t> key);

}  // namespace pairing
