#include "keys/adbkey.hpp"
#include "keys/keys.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <memory>
#include <string>

namespace {

using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, common::sslFree<&OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, common::sslFree<&OSSL_PARAM_free>>;

std::uint32_t le32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

common::Bignum bnFromHex(const std::string& hex) {
  BIGNUM* bn = nullptr;
  BN_hex2bn(&bn, hex.c_str());
  return common::Bignum(bn);
}

// A public RSA key with a chosen modulus (not a real RSA modulus: only the
// structure's arithmetic is under test).
common::PKey publicKey(const BIGNUM* n, unsigned long e = 65537) {
  ParamBld bld(OSSL_PARAM_BLD_new());
  common::Bignum eb(BN_new());
  BN_set_word(eb.get(), e);
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, eb.get());
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  common::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()), 1);
  return common::PKey(raw);
}

common::PKey generatedKey() {
  common::PKey key(EVP_RSA_gen(2048));
  EXPECT_TRUE(key);
  return key;
}

std::string decodeBase64(const std::string& b64) {
  std::string out(b64.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  EXPECT_GT(n, 0);
  // EVP_DecodeBlock keeps the padding's zero bytes.
  std::size_t pad = 0;
  while (pad < b64.size() && b64[b64.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

TEST(AndroidPublicKeyTest, LayoutOfAGeneratedKey) {
  auto key = generatedKey();
  auto s = keys::AndroidPublicKey(key.get());
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_EQ(s->size(), 524u);

  BIGNUM* rawN = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &rawN), 1);
  common::Bignum n(rawN);

  EXPECT_EQ(le32(*s, 0), 64u);
  EXPECT_EQ(static_cast<std::uint32_t>(le32(*s, 4) * le32(*s, 8)), 0xFFFFFFFFu);
  EXPECT_EQ(s->substr(8, 256), keys::leBytes(n.get(), 256));

  // rr computed another way: 2^4096 mod n by modular exponentiation.
  common::BnCtx ctx(BN_CTX_new());
  common::Bignum two(BN_new()), exp(BN_new()), rr(BN_new());
  BN_set_word(two.get(), 2);
  BN_set_word(exp.get(), 4096);
  BN_mod_exp(rr.get(), two.get(), exp.get(), n.get(), ctx.get());
  EXPECT_EQ(s->substr(264, 256), keys::leBytes(rr.get(), 256));
  EXPECT_EQ(le32(*s, 520), 65537u);
}

TEST(AndroidPublicKeyTest, ChosenModuli) {
  // 2^2047 + 1: top byte 0x80, low word 1, and rr = 4 (2^2047 == -1 mod n),
  // far shorter than its field.
  // 2^2048 - 1: top byte 0xFF, low word 0xFFFFFFFF, and rr = 1.
  const struct {
    const char* name;
    std::string nHex;
    std::uint32_t n0inv;
    unsigned char top;
    unsigned rr;
  } kCases[] = {
      {"0x80..01", "8" + std::string(510, '0') + "1", 0xFFFFFFFFu, 0x80, 4},
      {"0xFF..FF", std::string(512, 'F'), 1u, 0xFF, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto n = bnFromHex(c.nHex);
    ASSERT_EQ(BN_num_bits(n.get()), 2048);
    auto key = publicKey(n.get());
    auto s = keys::AndroidPublicKey(key.get());
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(le32(*s, 4), c.n0inv);
    EXPECT_EQ(static_cast<unsigned char>((*s)[8 + 255]), c.top);  // last modulus byte = most significant
    EXPECT_EQ(static_cast<unsigned char>((*s)[264]), c.rr);
    EXPECT_EQ(s->substr(265, 255), std::string(255, '\0'));  // padded at the end, not shifted
  }
}

TEST(LeBytesTest, FixedWidth) {
  auto x = bnFromHex("0102");
  EXPECT_EQ(keys::leBytes(x.get(), 4), std::string("\x02\x01\x00\x00", 4));
  auto zero = bnFromHex("0");
  EXPECT_EQ(keys::leBytes(zero.get(), 3), std::string(3, '\0'));
  auto wide = bnFromHex("010203");
  EXPECT_THROW(keys::leBytes(wide.get(), 2), std::logic_error);
}

TEST(AdbPublicKeyTextTest, TextShape) {
  keys::Identity id;
  id.Key = generatedKey();
  id.Name = "tovrik@pc1";
  const std::string text = id.AdbPublicKeyText();
  ASSERT_EQ(text.size(), 712u);  // 700 base64 + space + 10 + NUL
  EXPECT_EQ(text.substr(0, 5), "QAAAA");
  EXPECT_EQ(text[699], '=');
  EXPECT_NE(text[698], '=');
  EXPECT_EQ(text.substr(700, 11), " tovrik@pc1");
  EXPECT_EQ(text.back(), '\0');
  EXPECT_EQ(text.find('\n'), std::string::npos);

  auto s = keys::AndroidPublicKey(id.Key.get());
  ASSERT_TRUE(s);
  EXPECT_EQ(decodeBase64(text.substr(0, 700)), *s);
  EXPECT_EQ(id.AdbPublicKeyText(), text);  // recomputed, same bytes
}

}  // namespace
