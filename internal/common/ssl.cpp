#include "common/ssl.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>

namespace common {

Error LastSslError(const std::string& what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Failure(what + ": failed");
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  const char* reason = ERR_reason_error_string(code);
  return Failure(what + ": " + (reason ? reason : buf));
}

void Wipe(std::string& s) {
  // The buffer holds capacity() characters and a terminating NUL.
  OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
}

}  // namespace common
