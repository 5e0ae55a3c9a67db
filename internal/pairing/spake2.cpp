#include "pairing/spake2.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace pairing {
namespace {

constexpr std::string_view kClientName{"adb pair client\0", 16};
constexpr std::string_view kServerName{"adb pair server\0", 16};

const Point kIdentity = {1};  // (0, 1)

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "spake2: %s\n", what);
  std::abort();
}

void initSodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) fatal("libsodium did not initialise");
}

// Point arithmetic on inputs already known to be curve points: libsodium's
// addition only asks for points on the curve, whatever their order.
Point add(const Point& a, const Point& b) {
  Point r;
  if (crypto_core_ed25519_add(r.data(), a.data(), b.data()) != 0) fatal("add of a non-point");
  return r;
}
Point sub(const Point& a, const Point& b) {
  Point r;
  if (crypto_core_ed25519_sub(r.data(), a.data(), b.data()) != 0) fatal("sub of a non-point");
  return r;
}

// s·p for p in the prime-order subgroup (libsodium refuses any other point).
// libsodium also refuses to return the identity; in that case (p is the
// identity or s ≡ 0) the product is the identity.
Point mulSubgroup(const Scalar& s, const Point& p) {
  Point r;
  if (crypto_scalarmult_ed25519_noclamp(r.data(), s.data(), p.data()) != 0) return kIdentity;
  return r;
}

Point mulBase(const Scalar& s) {
  Point r;
  if (crypto_scalarmult_ed25519_base_noclamp(r.data(), s.data()) != 0) return kIdentity;
  return r;
}

const Point kBase = {0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                     0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                     0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};

// 0xff when a == b, else 0; no branch on the contents.
std::uint8_t equalMask(const Point& a, const Point& b) {
  unsigned diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ b[i];
  return static_cast<std::uint8_t>((diff - 1u) >> 8);
}

// mask 0xff: a; mask 0: b.
Point select(std::uint8_t mask, const Point& a, const Point& b) {
  Point r;
  for (std::size_t i = 0; i < r.size(); ++i) {
    r[i] = static_cast<std::uint8_t>((a[i] & mask) | (b[i] & ~mask));
  }
  return r;
}

// A fixed point split as P = Pl + Ps, Pl in the prime-order subgroup and Ps
// of small order, so that s·P = s·Pl + (s mod 8)·Ps works with libsodium's
// subgroup-only scalar multiplication. M and N both carry a small-order part.
struct fixedPoint {
  Point whole;
  Point prime;                   // Pl
  std::array<Point, 8> small;    // j·Ps for j = 0..7
};

fixedPoint split(const Point& p) {
  static const Scalar kInv8 = [] {
    Scalar eight{8}, inv;
    if (crypto_core_ed25519_scalar_invert(inv.data(), eight.data()) != 0) fatal("invert 8");
    return inv;
  }();
  fixedPoint f;
  f.whole = p;
  f.prime = mulSubgroup(kInv8, mul8(p));  // 8·P = 8·Pl, and 8⁻¹ mod l undoes it on Pl
  const Point ps = sub(p, f.prime);
  f.small[0] = kIdentity;
  for (std::size_t j = 1; j < f.small.size(); ++j) f.small[j] = add(f.small[j - 1], ps);
  return f;
}

// s·P for a fixed point, in constant time in s.
Point mulFixed(const Scalar& s, const fixedPoint& f) {
  const unsigned idx = s[0] & 7u;  // s mod 8: Ps has order dividing 8
  Point part{};
  for (unsigned j = 0; j < f.small.size(); ++j) {
    const auto mask = static_cast<std::uint8_t>(((j ^ idx) - 1u) >> 8);  // 0xff iff j == idx
    for (std::size_t i = 0; i < part.size(); ++i) part[i] |= f.small[j][i] & mask;
  }
  return add(mulSubgroup(s, f.prime), part);
}

Point mustPoint(const char* hex) {
  Point p;
  if (sodium_hex2bin(p.data(), p.size(), hex, std::strlen(hex), nullptr, nullptr, nullptr) != 0) {
    fatal("bad fixed point text");
  }
  Point check;
  if (crypto_core_ed25519_add(check.data(), p.data(), kIdentity.data()) != 0) {
    fatal("fixed point is not on the curve");
  }
  return p;
}

struct fixedPoints {
  fixedPoint m, n;
  Point n8, m8;  // 8·N, 8·M: in the prime-order subgroup
};

const fixedPoints& fixed() {
  static const fixedPoints f = [] {
    initSodium();
    fixedPoints r;
    r.m = split(mustPoint("5ada7e4bf6ddd9adb6626d32131c6b5c51a1e347a3478f53cfcf441b88eed12e"));
    r.n = split(mustPoint("10e3df0ae37d8e7a99b5fe74b44672103dbddcbd06af680d71329a11693bc778"));
    r.m8 = mul8(r.m.whole);
    r.n8 = mul8(r.n.whole);
    return r;
  }();
  return f;
}

void lenPrefixed(crypto_hash_sha512_state& h, std::span<const std::uint8_t> data) {
  std::uint8_t len[8];
  std::uint64_t n = data.size();
  for (auto& b : len) {
    b = static_cast<std::uint8_t>(n & 0xff);
    n >>= 8;
  }
  crypto_hash_sha512_update(&h, len, sizeof len);
  crypto_hash_sha512_update(&h, data.data(), data.size());
}

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

const Point& pointM() { return fixed().m.whole; }
const Point& pointN() { return fixed().n.whole; }

Point mul8(const Point& p) {
  Point r = add(p, p);
  r = add(r, r);
  return add(r, r);
}

spake2::~spake2() {
  sodium_memzero(x_.data(), x_.size());
  sodium_memzero(w_.data(), w_.size());
  sodium_memzero(passwordHash_.data(), passwordHash_.size());
}

common::Result<std::unique_ptr<spake2>> newSpake2(Role role,
                                                 std::span<const std::uint8_t> password) {
  initSodium();
  return newSpake2WithRand(role, password,
                           [](std::span<std::uint8_t> b) { randombytes_buf(b.data(), b.size()); });
}

common::Result<std::unique_ptr<spake2>> newSpake2WithRand(Role role,
                                                         std::span<const std::uint8_t> password,
                                                         const RandFunc& rand) {
  const fixedPoints& f = fixed();
  std::unique_ptr<spake2> s(new spake2);
  s->role_ = role;

  std::array<std::uint8_t, 64> wide;
  rand(wide);
  crypto_core_ed25519_scalar_reduce(s->x_.data(), wide.data());
  sodium_memzero(wide.data(), wide.size());

  crypto_hash_sha512(s->passwordHash_.data(), password.data(), password.size());
  crypto_core_ed25519_scalar_reduce(s->w_.data(), s->passwordHash_.data());

  // T = 8·x·B. B has prime order, so this is (8·x mod l)·B: one base-point
  // multiplication instead of x·B and three doublings.
  static const Scalar kEight{8};
  Scalar x8;
  crypto_core_ed25519_scalar_mul(x8.data(), s->x_.data(), kEight.data());
  const Point t = mulBase(x8);
  sodium_memzero(x8.data(), x8.size());
  s->myMsg_ = add(t, mulFixed(s->w_, role == Role::kClient ? f.m : f.n));
  return s;
}

common::Result<SharedKey> spake2::ProcessMsg(std::span<const std::uint8_t> peerMsg) const {
  if (peerMsg.size() != 32) return common::Failure("spake2: bad message length");
  Point y;
  std::memcpy(y.data(), peerMsg.data(), y.size());
  // The first doubling also decodes Y: it fails for bytes that are not the
  // encoding of a curve point.
  Point y2;
  if (crypto_core_ed25519_add(y2.data(), y.data(), y.data()) != 0) {
    return common::Failure("spake2: bad point");
  }
  const Point y4 = add(y2, y2);
  const Point y8 = add(y4, y4);

  // K = 8·x·(Y − w·P) with P the peer's point. By linearity it equals
  // x·(8·Y − w·(8·P)), where every operand of a scalar multiplication is in
  // the prime-order subgroup, whatever small-order part Y or P carry.
  const fixedPoints& f = fixed();
  const Point& peer8 = role_ == Role::kClient ? f.n8 : f.m8;
  Point z = sub(y8, mulSubgroup(w_, peer8));
  // z is the identity exactly when 8·Y = w·(8·P), which a peer can aim for
  // with a guessed password. libsodium returns at once for the identity, so
  // multiply the base point instead (same cost) and select the result
  // without a branch.
  const std::uint8_t isIdentity = equalMask(z, kIdentity);
  Point k = select(isIdentity, kIdentity, mulSubgroup(x_, select(isIdentity, kBase, z)));

  const bool client = role_ == Role::kClient;
  crypto_hash_sha512_state h;
  crypto_hash_sha512_init(&h);
  lenPrefixed(h, bytes(kClientName));
  lenPrefixed(h, bytes(kServerName));
  lenPrefixed(h, client ? std::span<const std::uint8_t>(myMsg_) : std::span<const std::uint8_t>(y));
  lenPrefixed(h, client ? std::span<const std::uint8_t>(y) : std::span<const std::uint8_t>(myMsg_));
  lenPrefixed(h, k);
  lenPrefixed(h, passwordHash_);
  SharedKey key;
  crypto_hash_sha512_final(&h, key.data());
  sodium_memzero(&h, sizeof h);
  sodium_memzero(k.data(), k.size());
  sodium_memzero(z.data(), z.size());
  return key;
}

}  // namespace pairing
