#include "keys/keys.hpp"

#include "platform/environment.hpp"
#include "platform/files.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>

namespace keys {
namespace {

using common::Error;
using common::Failure;

struct pemBlock {
  std::string label;
  std::string der;
};

// The first PEM block anywhere in `text`, whatever its label.
bool firstPemBlock(const std::string& text, pemBlock& out) {
  common::Bio in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!in) return false;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int ok = PEM_read_bio(in.get(), &name, &header, &data, &len);
  ERR_clear_error();
  if (ok != 1) return false;
  out.label = name;
  out.der.assign(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_clear_free(data, static_cast<size_t>(len));
  return true;
}

common::Result<common::PKey> parsePkcs8(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, common::sslFree<&PKCS8_PRIV_KEY_INFO_free>> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info) return common::LastSslError("pkcs8");
  common::PKey key(EVP_PKCS82PKEY(info.get()));
  if (!key) return common::LastSslError("pkcs8");
  return key;
}

std::string dirOf(const std::string& path) {
  size_t cut = path.find_last_of(platform::PathSeparator() == '/' ? "/" : "/\\");
  if (cut == std::string::npos) return ".";
  if (cut == 0) return path.substr(0, 1);
  return path.substr(0, cut);
}

// A temporary key file younger than this may belong to an agent writing its
// key right now; older ones were left by a crash or a power cut.
constexpr std::chrono::minutes kStaleTemporaryAge{10};

// Makes a key and puts its file at `path`. The kind std::errc::file_exists
// means another agent put its key there first (this one is dropped).
common::Result<std::shared_ptr<const Identity>> create(const std::string& path) {
  common::PKey key(EVP_RSA_gen(2048));  // public exponent 65537
  if (!key) return common::LastSslError("generate key");
  // A memory BIO that wipes its buffer when freed: it holds the key's PEM.
  common::Bio mem(BIO_new(BIO_s_secmem()));
  if (!mem || PEM_write_bio_PKCS8PrivateKey(mem.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                            nullptr) != 1) {
    return common::LastSslError("encode key");
  }
  char* pem = nullptr;
  long n = BIO_get_mem_data(mem.get(), &pem);
  std::string text(pem, static_cast<size_t>(n));
  Error written = platform::MakeDirs(dirOf(path));
  if (!written) written = platform::PublishFileOwnerOnly(path, text);
  common::Wipe(text);
  if (written) return written;
  return FromKey(std::move(key));
}

// ASN.1 time for a point `days` days and `secs` seconds from the Unix epoch.
bool setTime(ASN1_TIME* t, std::chrono::sys_seconds when) {
  const auto secs = when.time_since_epoch().count();
  return ASN1_TIME_adj(t, 0, static_cast<int>(secs / 86400), static_cast<long>(secs % 86400)) !=
         nullptr;
}

bool addExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, common::sslFree<&X509_EXTENSION_free>> ext(
      X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

common::Result<common::Cert> selfSigned(EVP_PKEY* key) {
  using namespace std::chrono;
  common::Cert cert(X509_new());
  if (!cert) return common::LastSslError("x509");
  X509_NAME* name = X509_get_subject_name(cert.get());
  auto addName = [&](const char* field, const char* value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                                      reinterpret_cast<const unsigned char*>(value), -1, -1,
                                      0) == 1;
  };
  // Not before: now less a day. Not after: ten calendar years on (29 February
  // rolls over to 1 March).
  const auto notBefore = floor<seconds>(system_clock::now()) - hours(24);
  const auto now = floor<seconds>(system_clock::now());
  const auto today = floor<days>(now);
  const year_month_day ymd{today};
  const sys_seconds notAfter =
      sys_days{(ymd.year() + years(10)) / ymd.month() / 1} + (ymd.day() - day(1)) + (now - today);
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) != 1 || !addName("C", "US") ||
      !addName("O", "Android") || !addName("CN", "Adb") ||
      X509_set_issuer_name(cert.get(), name) != 1 ||
      !setTime(X509_getm_notBefore(cert.get()), notBefore) ||
      !setTime(X509_getm_notAfter(cert.get()), notAfter) ||
      X509_set_pubkey(cert.get(), key) != 1 ||
      !addExt(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !addExt(cert.get(), NID_ext_key_usage, "clientAuth,serverAuth") ||
      X509_sign(cert.get(), key, EVP_sha256()) == 0) {
    return common::LastSslError("x509");
  }
  return cert;
}

}  // namespace

common::Result<std::string> Dir() {
  auto home = platform::HomeDir();
  if (!home) return home.error();
  return *home + platform::PathSeparator() + ".tovrik";
}

std::string DefaultPathText() {
  const char sep = platform::PathSeparator();
  return platform::HomeDirText() + sep + ".tovrik" + sep + "agent-key.pem";
}

common::Result<std::shared_ptr<const Identity>> LoadOrCreate(const std::string& path) {
  platform::RemoveStaleTemporaries(path, kStaleTemporaryAge);
  auto data = platform::ReadFile(path);
  if (!data && data.error().kind == std::errc::no_such_file_or_directory) {
    auto made = create(path);
    if (made || made.error().kind != std::errc::file_exists) return made;
    // Another agent started at the same moment and put its key in place
    // first: use that one, so both present the same identity.
    data = platform::ReadFile(path);
  }
  if (!data) return data.error();
  pemBlock block;
  const bool found = firstPemBlock(*data, block);
  common::Wipe(*data);
  if (!found) return Failure("agent key: not PEM");
  auto key = parsePkcs8(block.der);
  common::Wipe(block.der);
  if (!key) {
    // "agent key: <parser's own message>", keeping the parser's kind.
    Error e = key.error();
    e.text = "agent key: " + e.text.substr(e.text.find(": ") + 2);
    return e;
  }
  if (EVP_PKEY_get_base_id(key->get()) != EVP_PKEY_RSA) return Failure("agent key: not an RSA key");
  return FromKey(std::move(*key));
}

common::Result<std::shared_ptr<const Identity>> FromKey(common::PKey key) {
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key.get()) != 2048) {
    return Failure("agent key must be RSA 2048");
  }
  auto cert = selfSigned(key.get());
  if (!cert) return cert.error();
  auto id = std::make_shared<Identity>();
  id->Key = std::move(key);
  id->Cert = std::move(*cert);
  std::string host = platform::HostName();
  id->Name = host.empty() ? "tovrik@agent" : "tovrik@" + host;
  return std::shared_ptr<const Identity>(std::move(id));
}

}  // namespace keys
