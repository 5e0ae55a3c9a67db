#include "support/cert.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace testsupport {

common::Cert SelfSigned(EVP_PKEY* key, const char* cn) {
  common::Cert cert(X509_new());
  if (!cert) throw std::runtime_error("X509_new");
  X509* x = cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  if (X509_sign(x, key, EVP_sha256()) == 0) throw std::runtime_error("X509_sign");
  return cert;
}

KeyCert MakeKeyCert(const char* cn) {
  KeyCert kc;
  kc.key.reset(EVP_EC_gen("P-256"));
  if (!kc.key) throw std::runtime_error("EVP_EC_gen");
  kc.cert = SelfSigned(kc.key.get(), cn);
  return kc;
}

KeyCert MakeRsaKeyCert(const char* cn) {
  KeyCert kc;
  kc.key.reset(EVP_RSA_gen(2048));
  if (!kc.key) throw std::runtime_error("EVP_RSA_gen");
  kc.cert = SelfSigned(kc.key.get(), cn);
  return kc;
}

}  // namespace testsupport
