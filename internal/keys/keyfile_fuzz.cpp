// libFuzzer target for the key-file reader. The input is the key file's
// content, written to a file of this run's own and read by LoadOrCreate.
// What must hold: a file that loads holds an RSA 2048 key matching the
// certificate made from it; a file that does not load fails with one of the
// reader's own messages; and the file is never rewritten either way.
#include "keys/keys.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;

struct scratch {
  fs::path dir;
  scratch() {
    dir = fs::temp_directory_path() / ("tovrik-keyfile-fuzz-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
  }
  ~scratch() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

bool startsWith(const std::string& s, const char* head) { return s.rfind(head, 0) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static scratch tmp;
  const std::string path = (tmp.dir / "agent-key.pem").string();
  const std::string content(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
  }
  auto id = keys::LoadOrCreate(path);
  if (id) {
    const auto& i = **id;
    if (EVP_PKEY_get_base_id(i.Key.get()) != EVP_PKEY_RSA || EVP_PKEY_get_bits(i.Key.get()) != 2048 ||
        X509_check_private_key(i.Cert.get(), i.Key.get()) != 1 || i.AdbPublicKeyText().empty()) {
      __builtin_trap();
    }
  } else {
    const std::string& text = id.error().Text();
    if (!startsWith(text, "agent key") && !startsWith(text, "x509")) __builtin_trap();
  }
  std::ifstream f(path, std::ios::binary);
  const std::string after{std::istreambuf_iterator<char>(f), {}};
  if (after != content) __builtin_trap();
  return 0;
}
