#include "cli/cli.hpp"

#include <limits>

namespace cli {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return 99;
}

// Underscores may only separate digits (or follow a base prefix).
bool underscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && digitValue(c) < 16)) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class intErr { kNone, kSyntax, kRange };

intErr parseIntDetailed(std::string_view text, std::int64_t& out) {
  std::string_view s = text;
  if (s.empty()) return intErr::kSyntax;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  if (!s.empty() && s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2), prefixed = true;
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2), prefixed = true;
    } else if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2), prefixed = true;
    } else {
      base = 8, prefixed = true;  // a leading 0; the 0 itself is a digit
    }
  }
  (void)prefixed;
  if (s.empty()) return intErr::kSyntax;
  std::uint64_t n = 0;
  bool sawUnderscore = false;
  const std::uint64_t limit = neg ? std::uint64_t(1) << 63 : (std::uint64_t(1) << 63) - 1;
  bool overflow = false;
  for (char c : s) {
    if (c == '_') {
      sawUnderscore = true;
      continue;
    }
    int d = digitValue(c);
    if (d >= base) return intErr::kSyntax;
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / base) {
      overflow = true;
      n = std::numeric_limits<std::uint64_t>::max();
      continue;
    }
    n = n * base + d;
  }
  if (sawUnderscore && !underscoreOK(text)) return intErr::kSyntax;
  if (overflow || n > limit) return intErr::kRange;
  out = neg ? static_cast<std::int64_t>(0 - n) : static_cast<std::int64_t>(n);
  return intErr::kNone;
}

std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string multiFlag::String() const {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += values[i];
  }
  return out;
}

std::optional<std::int64_t> parseInt(std::string_view text) {
  std::int64_t v = 0;
  if (parseIntDetailed(text, v) != intErr::kNone) return std::nullopt;
  return v;
}

std::string Usage(std::string_view keyDefault) {
  return "Usage of tovrik-agent:\n"
         "  -autostart on|off\n"
         "    \tstart the agent in the notification area when you sign in to Windows, or not; then exit\n"
         "  -diagnose\n"
         "    \tprint why a phone may not be found on this network, and exit\n"
         "  -host string\n"
         "    \twith -diagnose: a phone's IP address (from its Wireless debugging screen) to probe\n"
         "  -key string\n"
         "    \tagent key path (default " + std::string(keyDefault) + ")\n"
         "  -log string\n"
         "    \talso write what the agent reports to this file\n"
         "  -origin value\n"
         "    \tadditional allowed page origin (repeatable)\n"
         "  -port int\n"
         "    \tloopback port to listen on (default 8730)\n"
         "    \twith -diagnose: the phone's port (default 5555)\n"
         "  -version\n"
         "    \tprint version and exit\n";
}

ParseOutcome Parse(const std::vector<std::string>& args, std::string_view keyDefault) {
  ParseOutcome out;
  auto fail = [&](std::string msg) {
    out.kind = ParseOutcome::kError;
    out.message = std::move(msg) + "\n" + Usage(keyDefault);
    return out;
  };
  bool hostGiven = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // the first non-flag ends parsing
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--" ends the flags
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "version" || name == "diagnose") {
      bool set = true;
      if (value) {
        auto b = parseBool(*value);
        if (!b) {
          return fail("invalid boolean value " + quote(*value) + " for -" + name + ": parse error");
        }
        set = *b;
      }
      (name == "version" ? out.flags.version : out.flags.diagnose) = set;
      continue;
    }
    if (name != "port" && name != "origin" && name != "key" && name != "log" &&
        name != "autostart" && name != "host") {
      if (name == "h" || name == "help") {
        out.kind = ParseOutcome::kHelp;
        out.message = Usage(keyDefault);
        return out;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (name == "port") {
      std::int64_t v = 0;
      switch (parseIntDetailed(*value, v)) {
        case intErr::kSyntax:
          return fail("invalid value " + quote(*value) + " for flag -port: parse error");
        case intErr::kRange:
          return fail("invalid value " + quote(*value) + " for flag -port: value out of range");
        case intErr::kNone:
          out.flags.port = v;
          out.flags.portGiven = true;
      }
    } else if (name == "origin") {
      out.flags.origin.Set(*value);
    } else if (name == "autostart") {
      if (*value != "on" && *value != "off") {
        return fail("invalid value " + quote(*value) + " for flag -autostart: want on or off");
      }
      out.flags.autostart = *value == "on";
    } else if (name == "log") {
      out.flags.log = *value;
    } else if (name == "host") {
      out.flags.host = *value;
      hostGiven = true;
    } else {
      out.flags.key = *value;
    }
  }
  if (hostGiven && !out.flags.diagnose) return fail("flag -host is used only with -diagnose");
  return out;
}

std::vector<std::string> FlagArgs(const Flags& flags) {
  std::vector<std::string> out;
  if (flags.port != kDefaultPort) out.insert(out.end(), {"-port", std::to_string(flags.port)});
  for (const auto& o : flags.origin.values) out.insert(out.end(), {"-origin", o});
  if (!flags.key.empty()) out.insert(out.end(), {"-key", flags.key});
  if (!flags.log.empty()) out.insert(out.end(), {"-log", flags.log});
  return out;
}

std::string ListenHint(const std::error_code& kind, std::int64_t port, bool windows) {
  const std::string p = std::to_string(port);
  if (kind == std::errc::address_in_use) {
    return "Port " + p + " is already in use, perhaps by another copy of the agent: close that "
           "one, or start this one with -port and another port.";
  }
  // On Windows this is what a port inside a range that Hyper-V, WSL or
  // WinNAT reserves gives (netstat shows it free), or one another account
  // holds exclusively.
  if (windows && kind == std::errc::permission_denied) {
    return "Port " + p + " is reserved by Windows or held by another account: start the agent "
           "with -port and a port outside the reserved ranges, which the command "
           "\"netsh interface ipv4 show excludedportrange protocol=tcp\" lists.";
  }
  return {};
}

std::string ResolveVersion(std::string_view primary, std::string_view fallback) {
  if (auto p = trim(primary); !p.empty()) return std::string(p);
  if (auto f = trim(fallback); !f.empty()) return std::string(f);
  return "dev";
}

std::vector<std::string> defaultOrigins(std::string_view domain) {
  const std::string d(domain);
  return {"http://localhost:3000", "http://127.0.0.1:3000", "https://" + d, "https://www." + d};
}

std::vector<std::string> AllowedOrigins(std::string_view domain, const multiFlag& flags,
                                        std::string_view env) {
  auto list = defaultOrigins(domain);
  for (const auto& o : flags.values) list.push_back(o);
  while (true) {
    size_t comma = env.find(',');
    auto piece = trim(env.substr(0, comma));
    if (!piece.empty()) list.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    env.remove_prefix(comma + 1);
  }
  return list;
}

}  // namespace cli
