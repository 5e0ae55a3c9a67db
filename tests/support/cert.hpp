// Keys and self-signed certificates for either end of a test's TLS.
#pragma once

#include "common/ssl.hpp"

namespace testsupport {

struct KeyCert {
  common::PKey key;
  common::Cert cert;
};

// A certificate for `key`, issued by itself to CN=`cn`, valid from an hour
// ago for a year. Throws when OpenSSL fails.
common::Cert SelfSigned(EVP_PKEY* key, const char* cn);

// A fresh P-256 key with its self-signed certificate (fast to make, and a
// TLS 1.3 peer accepts any key type).
KeyCert MakeKeyCert(const char* cn);

// A fresh RSA 2048 key (the agent's kind) with its self-signed certificate.
KeyCert MakeRsaKeyCert(const char* cn);

}  // namespace testsupport
