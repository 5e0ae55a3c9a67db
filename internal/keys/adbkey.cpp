// The ADB public-key text: the key structure that an Android device keeps in
// its list of trusted keys, base64-encoded and followed by the agent's name.

#include "keys/adbkey.hpp"
#include "keys/keys.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace keys {
namespace {

constexpr std::uint32_t kModulusWords = 64;  // 2048-bit modulus, checked by FromKey
constexpr std::size_t kModulusBytes = kModulusWords * 4;

void appendLe32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

std::string leBytes(const BIGNUM* x, std::size_t size) {
  std::string out(size, '\0');
  // BN_bn2lebinpad writes exactly `size` bytes, least significant first and
  // zero-filled at the top; it fails only when x does not fit.
  if (BN_bn2lebinpad(x, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(size)) < 0) {
    throw std::logic_error("leBytes: value wider than its field");
  }
  return out;
}

common::Result<std::string> AndroidPublicKey(const EVP_PKEY* key) {
  BIGNUM* rawN = nullptr;
  BIGNUM* rawE = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &rawN) != 1) {
    return common::LastSslError("adb key: modulus");
  }
  common::Bignum n(rawN);
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &rawE) != 1) {
    return common::LastSslError("adb key: exponent");
  }
  common::Bignum e(rawE);
  if (BN_num_bytes(n.get()) > static_cast<int>(kModulusBytes)) {
    return common::Failure("adb key: modulus wider than 2048 bits");
  }

  common::BnCtx ctx(BN_CTX_new());
  common::Bignum r32(BN_new()), nLow(BN_new()), d(BN_new()), rr(BN_new());
  if (!ctx || !r32 || !nLow || !d || !rr) return common::LastSslError("adb key");

  std::string out;
  out.reserve(524);
  appendLe32(out, kModulusWords);

  // n0inv = 2^32 - (n mod 2^32)^-1 mod 2^32, so that n0inv * n == -1 (mod 2^32).
  if (!BN_set_bit(r32.get(), 32) || !BN_nnmod(nLow.get(), n.get(), r32.get(), ctx.get()) ||
      !BN_mod_inverse(d.get(), nLow.get(), r32.get(), ctx.get())) {
    return common::LastSslError("adb key: n0inv");
  }
  const auto dWord = static_cast<std::uint32_t>(BN_get_word(d.get()));
  appendLe32(out, static_cast<std::uint32_t>(0x100000000ULL - dWord));

  out += leBytes(n.get(), kModulusBytes);

  // rr = (2^2048)^2 mod n.
  if (!BN_set_bit(rr.get(), 4096) || !BN_nnmod(rr.get(), rr.get(), n.get(), ctx.get())) {
    return common::LastSslError("adb key: rr");
  }
  out += leBytes(rr.get(), kModulusBytes);

  if (!BN_mask_bits(e.get(), 32) && !BN_is_zero(e.get())) return common::LastSslError("adb key: exponent");
  appendLe32(out, static_cast<std::uint32_t>(BN_get_word(e.get())));
  return out;
}

std::string adbKeyText(const std::string& structure, const std::string& name) {
  std::string b64(4 * ((structure.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                reinterpret_cast<const unsigned char*>(structure.data()),
                                static_cast<int>(structure.size()));
  b64.resize(static_cast<std::size_t>(n));
  std::string text = std::move(b64);
  text += ' ';
  text += name;
  text.push_back('\0');
  return text;
}

std::string Identity::AdbPublicKeyText() const {
  // The identity was checked by FromKey (RSA, 2048 bits), so the structure
  // cannot fail to build; an empty text would only come from an OpenSSL
  // allocation failure.
  auto structure = AndroidPublicKey(Key.get());
  if (!structure) return {};
  return adbKeyText(*structure, Name);
}

}  // namespace keys
