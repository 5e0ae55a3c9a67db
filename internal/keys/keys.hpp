// The agent's identity towards devices: its RSA key, the self-signed
// certificate made from it at every start, and its name text.
#pragma once

#include "common/error.hpp"
#include "common/ssl.hpp"

#include <memory>
#include <string>

namespace keys {

// Made once at start-up and read-only afterwards: shared by every pairing and
// relay task without a lock (OpenSSL keys and certificates allow concurrent
// signing and reading).
struct Identity {
  common::PKey Key;   // RSA, 2048-bit modulus
  common::Cert Cert;  // self-signed, on Key: the TLS client certificate
  std::string Name;   // "tovrik@" + host name, or "tovrik@agent"

  // The ADB public-key text of Key: base64 of the 524-byte key structure, a
  // space, Name, and a trailing NUL byte.
  std::string AdbPublicKeyText() const;
};

// The directory ".tovrik" in the user's home, or the home lookup's error
// unchanged. Creates nothing.
common::Result<std::string> Dir();

// The default key path as the usage text shows it:
// "~/.tovrik/agent-key.pem", or "%USERPROFILE%\.tovrik\agent-key.pem" on
// Windows.
std::string DefaultPathText();

// Reads the key file at `path`, or creates it (directory 0700, file 0600)
// when it does not exist, and builds the Identity on its key. The file
// appears whole or not at all; when another agent creates it at the same
// moment, the key that reached the disk first is the one both use. An
// existing file is never rewritten or replaced. Temporary files that a
// crash left beside it are removed. Errors: the read/creation error unchanged,
// "agent key: not PEM", "agent key: <parser's text>",
// "agent key: not an RSA key", "agent key must be RSA 2048".
common::Result<std::shared_ptr<const Identity>> LoadOrCreate(const std::string& path);

// Builds an Identity on `key`: checks the 2048-bit modulus and makes the
// certificate. Takes ownership of the key.
common::Result<std::shared_ptr<const Identity>> FromKey(common::PKey key);

}  // namespace keys
