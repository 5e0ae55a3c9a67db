#include "pairing/packet.hpp"

#include "common/ssl.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <string_view>

namespace pairing {
namespace {

constexpr std::string_view kHkdfInfo = "adb pairing_auth aes-128-gcm key";
constexpr int kTagSize = 16;

using kdf = std::unique_ptr<EVP_KDF, common::sslFree<&EVP_KDF_free>>;
using kdfCtx = std::unique_ptr<EVP_KDF_CTX, common::sslFree<&EVP_KDF_CTX_free>>;

common::Error deriveKey(std::span<const std::uint8_t> ikm, std::span<std::uint8_t> out) {
  kdf k(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  kdfCtx ctx(k ? EVP_KDF_CTX_new(k.get()) : nullptr);
  if (!ctx) return common::LastSslError("hkdf");
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()),
                                        ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kHkdfInfo.data()),
                                        kHkdfInfo.size()),
      OSSL_PARAM_construct_end()};
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return common::LastSslError("hkdf");
  }
  return {};
}

}  // namespace

std::array<std::uint8_t, 12> nonce(std::uint64_t counter) {
  std::array<std::uint8_t, 12> n{};
  for (int i = 0; i < 8; ++i) n[i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return n;
}

common::Result<aead> NewAEAD(std::span<const std::uint8_t> key) {
  std::array<std::uint8_t, 16> aesKey;
  if (auto err = deriveKey(key, aesKey)) return err;
  aead::cipherCtx enc(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  aead::cipherCtx dec(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  // The default GCM nonce length is the standard 12 bytes.
  if (!enc || !dec ||
      EVP_EncryptInit_ex(enc.get(), EVP_aes_128_gcm(), nullptr, aesKey.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(dec.get(), EVP_aes_128_gcm(), nullptr, aesKey.data(), nullptr) != 1) {
    OPENSSL_cleanse(aesKey.data(), aesKey.size());
    return common::LastSslError("aes-128-gcm");
  }
  OPENSSL_cleanse(aesKey.data(), aesKey.size());
  return aead(std::move(enc), std::move(dec));
}

Bytes aead::seal(std::span<const std::uint8_t> plaintext) {
  const auto iv = nonce(enc_++);
  Bytes out(plaintext.size() + kTagSize);
  int n = 0, fin = 0;
  // With a keyed context and a 12-byte nonce these calls cannot fail.
  EVP_EncryptInit_ex(encCtx_.get(), nullptr, nullptr, nullptr, iv.data());
  EVP_EncryptUpdate(encCtx_.get(), out.data(), &n, plaintext.data(),
                    static_cast<int>(plaintext.size()));
  EVP_EncryptFinal_ex(encCtx_.get(), out.data() + n, &fin);
  EVP_CIPHER_CTX_ctrl(encCtx_.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                      out.data() + plaintext.size());
  return out;
}

common::Result<Bytes> aead::open(std::span<const std::uint8_t> sealed) {
  const auto iv = nonce(dec_++);
  if (sealed.size() < static_cast<std::size_t>(kTagSize)) {
    return common::Failure("aead: message authentication failed");
  }
  const std::size_t textSize = sealed.size() - kTagSize;
  Bytes out(textSize);
  int n = 0, fin = 0;
  const bool ok =
      EVP_DecryptInit_ex(decCtx_.get(), nullptr, nullptr, nullptr, iv.data()) == 1 &&
      EVP_DecryptUpdate(decCtx_.get(), out.data(), &n, sealed.data(),
                        static_cast<int>(textSize)) == 1 &&
      EVP_CIPHER_CTX_ctrl(decCtx_.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                          const_cast<std::uint8_t*>(sealed.data() + textSize)) == 1 &&
      EVP_DecryptFinal_ex(decCtx_.get(), out.data() + n, &fin) == 1;
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    ERR_clear_error();  // keep the thread's queue clean for the TLS calls that follow
    return common::Failure("aead: message authentication failed");
  }
  return out;
}

}  // namespace pairing
