// The agent's command line, version text and allowed-origin list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace cli {

// -origin's value type: an ordered list; Set appends the value unchanged.
struct multiFlag {
  std::vector<std::string> values;
  void Set(std::string v) { values.push_back(std::move(v)); }
  std::string String() const;
};

// The default of -port.
inline constexpr std::int64_t kDefaultPort = 8730;

struct Flags {
  std::int64_t port = kDefaultPort;
  multiFlag origin;
  std::string key;
  bool version = false;
  // -autostart on|off: set or remove the start at sign-in (Windows), then exit.
  std::optional<bool> autostart;
  std::string log;  // -log: a copy of what the agent reports goes to this file
  // -diagnose: print a diagnosis of discovery instead of serving. With it,
  // -host names a phone to probe and -port is that phone's port (5555 when
  // not given), not the agent's.
  bool diagnose = false;
  std::string host;
  bool portGiven = false;
};

// What parsing decided.
struct ParseOutcome {
  enum Kind { kRun, kHelp, kError } kind = kRun;
  Flags flags;
  std::string message;  // kHelp: the usage; kError: the parser's message, then the usage
};

// Parses the arguments after the program name. Flags take one or two dashes,
// a value after "=" or as the next argument; -version and -diagnose need
// none. Parsing stops at the first argument that is not a flag. -host
// without -diagnose is an error. `keyDefault` is the default key path the
// usage names.
ParseOutcome Parse(const std::vector<std::string>& args, std::string_view keyDefault);

// The usage text built from the flags, naming `keyDefault` (the default
// key path as the user's system writes it) for -key.
std::string Usage(std::string_view keyDefault);

// The arguments that start an agent with the settings of `flags`: -port
// when it is not the default, each -origin, -key and -log when given, in
// that order; never -version or -autostart.
std::vector<std::string> FlagArgs(const Flags& flags);

// One plain sentence telling the user what to do when listening on `port`
// failed with `kind`, judged by the kind alone; empty when there is nothing
// to say. The port in use (perhaps by another copy of the agent) on every
// system; on Windows (`windows`), an access error: the port lies in a range
// Windows reserves, or another account holds it.
std::string ListenHint(const std::error_code& kind, std::int64_t port, bool windows);

// Integer literal: decimal, 0x, 0o, 0b, or a leading 0 (octal); optional sign.
std::optional<std::int64_t> parseInt(std::string_view text);

// The primary text trimmed if not empty, else the fallback trimmed if not
// empty, else "dev".
std::string ResolveVersion(std::string_view primary, std::string_view fallback);

// The built-in origins for the web app's public domain.
std::vector<std::string> defaultOrigins(std::string_view domain);

// Built-ins, then -origin values unchanged, then the comma-separated pieces of
// `env` trimmed, empty ones skipped.
std::vector<std::string> AllowedOrigins(std::string_view domain, const multiFlag& flags,
                                        std::string_view env);

}  // namespace cli
