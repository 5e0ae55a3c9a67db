// Owning handles for OpenSSL objects and its error queue.
#pragma once

#include "common/error.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace common {

template <auto Free>
struct sslFree {
  template <class T>
  void operator()(T* p) const noexcept { Free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, sslFree<&EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, sslFree<&X509_free>>;
using Bio = std::unique_ptr<BIO, sslFree<&BIO_free_all>>;
using Bignum = std::unique_ptr<BIGNUM, sslFree<&BN_free>>;
using BnCtx = std::unique_ptr<BN_CTX, sslFree<&BN_CTX_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, sslFree<&EVP_PKEY_CTX_free>>;
using SslCtx = std::unique_ptr<SSL_CTX, sslFree<&SSL_CTX_free>>;
using Ssl = std::unique_ptr<SSL, sslFree<&SSL_free>>;

// Takes the oldest error off OpenSSL's queue (and clears the rest) as an
// Error whose text is OpenSSL's own, prefixed with `what`.
Error LastSslError(const std::string& what);

// Overwrites the whole buffer of `s` (what a moved-from string still holds
// included) with a wipe the compiler keeps, then empties it. For secrets.
void Wipe(std::string& s);

}  // namespace common
