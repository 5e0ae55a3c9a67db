#include "pairing/spake2.hpp"

#ifndef _WIN32
#include <dlfcn.h>  // test only: loads the peer implementation below
#endif
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

namespace pairing {
namespace {

std::vector<std::uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

const Point kIdentity = {1};

// Reference arithmetic for the checks: plain double-and-add with libsodium's
// addition, which takes any curve point (small-order parts included).
Point naiveMul(const std::array<std::uint8_t, 32>& s, const Point& p) {
  Point acc = kIdentity;
  for (int bit = 255; bit >= 0; --bit) {
    crypto_core_ed25519_add(acc.data(), acc.data(), acc.data());
    if ((s[bit / 8] >> (bit % 8)) & 1) crypto_core_ed25519_add(acc.data(), acc.data(), p.data());
  }
  return acc;
}
Point addP(const Point& a, const Point& b) {
  Point r;
  EXPECT_EQ(crypto_core_ed25519_add(r.data(), a.data(), b.data()), 0);
  return r;
}
Point subP(const Point& a, const Point& b) {
  Point r;
  EXPECT_EQ(crypto_core_ed25519_sub(r.data(), a.data(), b.data()), 0);
  return r;
}

SharedKey transcript(const Point& clientMsg, const Point& serverMsg, const Point& k,
                     const std::array<std::uint8_t, 64>& pwHash) {
  std::vector<std::uint8_t> all;
  auto put = [&](const std::uint8_t* p, std::uint64_t n) {
    for (int i = 0; i < 8; ++i) all.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    all.insert(all.end(), p, p + n);
  };
  put(reinterpret_cast<const std::uint8_t*>("adb pair client"), 16);
  put(reinterpret_cast<const std::uint8_t*>("adb pair server"), 16);
  put(clientMsg.data(), 32);
  put(serverMsg.data(), 32);
  put(k.data(), 32);
  put(pwHash.data(), 64);
  EXPECT_EQ(all.size(), 240u);  // lengths included
  SharedKey out;
  crypto_hash_sha512(out.data(), all.data(), all.size());
  return out;
}

RandFunc fixedRand(std::uint8_t seed) {
  return [seed](std::span<std::uint8_t> b) {
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed + 7 * i);
  };
}

TEST(Spake2Test, SamePasswordSameKeyOtherwiseDifferent) {
  const auto pw = bytesOf("123456 and exported bytes");
  for (int round = 0; round < 16; ++round) {  // several secrets: w·M's small part varies with them
    auto c = newSpake2(Role::kClient, pw);
    auto s = newSpake2(Role::kServer, pw);
    auto wrong = newSpake2(Role::kServer, bytesOf("654321 and exported bytes"));
    ASSERT_TRUE(c && s && wrong);
    auto kc = (*c)->ProcessMsg((*s)->Msg());
    auto ks = (*s)->ProcessMsg((*c)->Msg());
    ASSERT_TRUE(kc && ks);
    EXPECT_EQ(*kc, *ks);
    auto kw = (*wrong)->ProcessMsg((*c)->Msg());
    auto kc2 = (*c)->ProcessMsg((*wrong)->Msg());
    ASSERT_TRUE(kw && kc2);  // a wrong password is only noticed later
    EXPECT_NE(*kw, *kc2);
    EXPECT_EQ(*(*c)->ProcessMsg((*s)->Msg()), *kc);  // no state change
  }
}

TEST(Spake2Test, BadMessages) {
  auto c = newSpake2(Role::kClient, bytesOf("pw"));
  ASSERT_TRUE(c);
  const std::vector<std::uint8_t> shortMsg(31, 1), longMsg(33, 1), empty;
  Point notAPoint{2};  // y = 2 has no x on the curve
  const struct {
    const char* name;
    std::span<const std::uint8_t> msg;
    const char* want;
  } kCases[] = {
      {"31 bytes", shortMsg, "spake2: bad message length"},
      {"33 bytes", longMsg, "spake2: bad message length"},
      {"empty", empty, "spake2: bad message length"},
      {"not a point", notAPoint, "spake2: bad point"},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.name);
    auto k = (*c)->ProcessMsg(tc.msg);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().Text(), tc.want);
  }
}

// The message is exactly 8·x·B + w·M (small-order part of M included) and the
// key hashes exactly 8·x·(Y − w·N), checked against reference arithmetic and
// against peers whose points are of small order or carry a small-order part.
TEST(Spake2Test, MatchesReferenceArithmetic) {
  const auto pw = bytesOf("000000");
  std::array<std::uint8_t, 64> wide, pwHash;
  fixedRand(3)(wide);
  Scalar x, w;
  crypto_core_ed25519_scalar_reduce(x.data(), wide.data());
  crypto_hash_sha512(pwHash.data(), pw.data(), pw.size());
  crypto_core_ed25519_scalar_reduce(w.data(), pwHash.data());
  Point xb;
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(xb.data(), x.data()), 0);

  for (Role role : {Role::kClient, Role::kServer}) {
    SCOPED_TRACE(static_cast<int>(role));
    const bool client = role == Role::kClient;
    auto a = newSpake2WithRand(role, pw, fixedRand(3));
    auto b = newSpake2WithRand(role, pw, fixedRand(3));
    ASSERT_TRUE(a && b);
    EXPECT_EQ((*a)->Msg(), (*b)->Msg());  // reproducible with a fixed source
    const Point& mine = client ? pointM() : pointN();
    const Point& peer = client ? pointN() : pointM();
    EXPECT_EQ((*a)->Msg(), addP(mul8(xb), naiveMul(w, mine)));

    // Peer messages: an ordinary one, the identity, a point of order 8, a
    // point with a small-order part (M itself), a non-canonical encoding,
    // and one that makes the shared point the identity.
    Point order8 = {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
                    0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
                    0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05};
    Point other;
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(other.data(), w.data()), 0);
    Point nonCanonical;
    nonCanonical.fill(0xff);
    nonCanonical[0] = 0xee;
    nonCanonical[31] = 0x7f;  // y = p + 1, i.e. the identity again
    // w·P makes 8·x·(Y − w·P) the identity.
    const Point guessed = naiveMul(w, peer);
    for (const Point& y : {other, kIdentity, order8, pointM(), nonCanonical, guessed}) {
      auto key = (*a)->ProcessMsg(y);
      ASSERT_TRUE(key) << key.error().Text();
      const Point k = mul8(naiveMul(x, subP(y, naiveMul(w, peer))));
      const Point& cm = client ? (*a)->Msg() : y;
      const Point& sm = client ? y : (*a)->Msg();
      EXPECT_EQ(*key, transcript(cm, sm, k, pwHash));
      EXPECT_EQ(*(*b)->ProcessMsg(y), *key);
    }
  }
}

TEST(Spake2Test, FixedPointsCarrySmallOrderParts) {
  // The reason for the split arithmetic: libsodium's own check says no.
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(pointM().data()), 0);
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(pointN().data()), 0);
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(mul8(pointM()).data()), 1);
}

#ifndef _WIN32
// Not in the Windows build: the peer implementation is a Linux library, and
// the arithmetic it checks is the same code on both.
//
// The peer implementation devices run, loaded from the Debian package
// android-libboringssl-dev. Its symbols must not mix with OpenSSL's in this
// process: RTLD_DEEPBIND keeps its own calls inside it. The sanitizer
// runtime refuses RTLD_DEEPBIND, so sanitized builds load it into a link
// map of its own instead, which isolates it as well.
class peerSpake2 {
 public:
  peerSpake2() {
    const char* path = "/usr/lib/x86_64-linux-gnu/android/libcrypto.so.0";
#if defined(__SANITIZE_ADDRESS__)
    lib_ = dlmopen(LM_ID_NEWLM, path, RTLD_NOW | RTLD_LOCAL);
#else
    lib_ = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
#endif
    if (!lib_) return;
    newCtx_ = reinterpret_cast<newFn>(dlsym(lib_, "SPAKE2_CTX_new"));
    freeCtx_ = reinterpret_cast<freeFn>(dlsym(lib_, "SPAKE2_CTX_free"));
    generate_ = reinterpret_cast<msgFn>(dlsym(lib_, "SPAKE2_generate_msg"));
    process_ = reinterpret_cast<msgFn>(dlsym(lib_, "SPAKE2_process_msg"));
  }
  ~peerSpake2() {
    if (lib_) dlclose(lib_);
  }
  bool ok() const { return newCtx_ && freeCtx_ && generate_ && process_; }

  // One side: role 0 is the client (alice), 1 the server (bob).
  struct side {
    const peerSpake2* lib;
    void* ctx;
    Point msg{};
    ~side() { lib->freeCtx_(ctx); }
    std::vector<std::uint8_t> process(const Point& peer) {
      std::vector<std::uint8_t> key(64);
      std::size_t n = 0;
      if (lib->process_(ctx, key.data(), &n, key.size(), peer.data(), peer.size()) != 1) return {};
      key.resize(n);
      return key;
    }
  };
  std::unique_ptr<side> start(int role, const std::vector<std::uint8_t>& pw) const {
    static const std::uint8_t kClient[] = "adb pair client", kServer[] = "adb pair server";
    auto s = std::make_unique<side>();
    s->lib = this;
    s->ctx = role == 0 ? newCtx_(0, kClient, 16, kServer, 16) : newCtx_(1, kServer, 16, kClient, 16);
    std::size_t n = 0;
    EXPECT_EQ(generate_(s->ctx, s->msg.data(), &n, s->msg.size(), pw.data(), pw.size()), 1);
    EXPECT_EQ(n, 32u);
    return s;
  }

 private:
  using newFn = void* (*)(int, const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t);
  using freeFn = void (*)(void*);
  using msgFn = int (*)(void*, std::uint8_t*, std::size_t*, std::size_t, const std::uint8_t*,
                        std::size_t);
  void* lib_ = nullptr;
  newFn newCtx_ = nullptr;
  freeFn freeCtx_ = nullptr;
  msgFn generate_ = nullptr;
  msgFn process_ = nullptr;
};

TEST(Spake2Test, AgreesWithDeviceImplementation) {
  peerSpake2 peer;
  ASSERT_TRUE(peer.ok()) << "android-libboringssl-dev is needed: " << dlerror();
  const auto pw = bytesOf("482913 followed by keying material");
  const auto other = bytesOf("482914 followed by keying material");
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    // Our client against the device's server role.
    {
      auto ours = newSpake2(Role::kClient, pw);
      ASSERT_TRUE(ours);
      auto dev = peer.start(1, pw);
      auto devWrong = peer.start(1, other);
      auto key = (*ours)->ProcessMsg(dev->msg);
      ASSERT_TRUE(key);
      EXPECT_EQ(dev->process((*ours)->Msg()), std::vector<std::uint8_t>(key->begin(), key->end()));
      auto wrongKey = (*ours)->ProcessMsg(devWrong->msg);
      ASSERT_TRUE(wrongKey);
      const auto devKey = devWrong->process((*ours)->Msg());
      ASSERT_EQ(devKey.size(), 64u);
      EXPECT_NE(devKey, std::vector<std::uint8_t>(wrongKey->begin(), wrongKey->end()));
    }
    // Our server against the device implementation's client role.
    {
      auto ours = newSpake2(Role::kServer, pw);
      auto oursWrong = newSpake2(Role::kServer, other);
      ASSERT_TRUE(ours && oursWrong);
      auto dev = peer.start(0, pw);
      auto key = (*ours)->ProcessMsg(dev->msg);
      ASSERT_TRUE(key);
      EXPECT_EQ(dev->process((*ours)->Msg()), std::vector<std::uint8_t>(key->begin(), key->end()));
      auto dev2 = peer.start(0, pw);
      auto wrongKey = (*oursWrong)->ProcessMsg(dev2->msg);
      ASSERT_TRUE(wrongKey);
      EXPECT_NE(dev2->process((*oursWrong)->Msg()),
                std::vector<std::uint8_t>(wrongKey->begin(), wrongKey->end()));
    }
  }
}

#endif  // _WIN32

}  // namespace
}  // namespace pairing
