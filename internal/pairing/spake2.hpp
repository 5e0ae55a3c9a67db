// SPAKE2 over Edwards25519 as the ADB pairing protocol runs it: fixed points
// M and N, the identities "adb pair client" / "adb pair server" (each with a
// trailing NUL), a cofactor-cleared shared point and a SHA-512 transcript.
#pragma once

#include "common/error.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace pairing {

// Which side of the exchange this is. The agent is always the client; the
// server role exists for tests and for a device stand-in.
enum class Role : int { kClient = 0, kServer = 1 };

using Point = std::array<std::uint8_t, 32>;    // RFC 8032 encoding
using Scalar = std::array<std::uint8_t, 32>;   // little-endian, reduced modulo l
using SharedKey = std::array<std::uint8_t, 64>;

// Fills the buffer with random bytes.
using RandFunc = std::function<void(std::span<std::uint8_t>)>;

// One side of one exchange. Not copyable; the secrets are wiped on
// destruction. Belongs to one session's coroutine.
class spake2 {
 public:
  spake2(const spake2&) = delete;
  spake2& operator=(const spake2&) = delete;
  ~spake2();

  // The 32 bytes to send to the peer: 8·x·B + w·(M for the client, N for the
  // server).
  const Point& Msg() const { return myMsg_; }

  // The 64-byte shared key from the peer's message. Errors:
  // "spake2: bad message length" (not 32 bytes), "spake2: bad point" (not a
  // curve point). Points of small order, the identity included, are
  // accepted. Does not change the state.
  common::Result<SharedKey> ProcessMsg(std::span<const std::uint8_t> peerMsg) const;

 private:
  friend common::Result<std::unique_ptr<spake2>> newSpake2WithRand(
      Role, std::span<const std::uint8_t>, const RandFunc&);
  spake2() = default;

  Role role_ = Role::kClient;
  Scalar x_{};                           // secret, modulo l
  Scalar w_{};                           // password scalar, modulo l
  std::array<std::uint8_t, 64> passwordHash_{};
  Point myMsg_{};
};

// A new side with a secret from the system's secure random source.
common::Result<std::unique_ptr<spake2>> newSpake2(Role role,
                                                 std::span<const std::uint8_t> password);
// The same with the secret drawn from `rand` (64 bytes).
common::Result<std::unique_ptr<spake2>> newSpake2WithRand(Role role,
                                                         std::span<const std::uint8_t> password,
                                                         const RandFunc& rand);

// 8·p, by three doublings; p must be a curve point.
Point mul8(const Point& p);

// The fixed points, decoded once.
const Point& pointM();
const Point& pointN();

}  // namespace pairing
