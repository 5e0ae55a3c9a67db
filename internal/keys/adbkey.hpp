// Pieces of the ADB public-key text, exposed for Identity::AdbPublicKeyText
// and its tests.
#pragma once

#include "common/error.hpp"
#include "common/ssl.hpp"

#include <cstddef>
#include <string>

namespace keys {

// The 524-byte RSA public-key structure that Android's ADB daemon stores:
// word count 64, n0inv, modulus, R^2 mod n and exponent, all little-endian.
// Only the public half of `key` is read; it must be RSA with a modulus of at
// most 2048 bits. Errors carry OpenSSL's text.
common::Result<std::string> AndroidPublicKey(const EVP_PKEY* key);

// Exactly `size` bytes of the non-negative `x`, least significant first and
// zero-filled at the high end. Throws std::logic_error when x needs more
// bytes (a programming error).
std::string leBytes(const BIGNUM* x, std::size_t size);

// base64(structure) + " " + name + NUL.
std::string adbKeyText(const std::string& structure, const std::string& name);

}  // namespace keys
