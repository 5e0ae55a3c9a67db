// libFuzzer target for the command-line parser. The input is split at NUL
// bytes into arguments. What must hold: the -port integer reader agrees with
// a plain reading of the integer-literal rules (sign, 0x/0o/0b or a leading
// 0, underscores only between digits, 64-bit range); help and errors carry
// the usage text; and flags that parsed, written out again as arguments
// (by hand, and by FlagArgs, what the start at sign-in records), parse to
// the same flags.
#include "cli/cli.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores only between digits, or right after a base prefix.
bool underscoresOK(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  std::size_t i = 0;
  bool hex = false;
  char prev = '^';  // '0' digit, '_' underscore, '!' other, '^' start
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    hex = lower(s[1]) == 'x';
    prev = '0';
    i = 2;
  }
  for (; i < s.size(); ++i) {
    const char c = lower(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      prev = '0';
    } else if (c == '_') {
      if (prev != '0') return false;
      prev = '_';
    } else {
      if (prev == '_') return false;
      prev = '!';
    }
  }
  return prev != '_';
}

std::optional<std::int64_t> plainParseInt(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  unsigned __int128 n = 0;
  bool underscore = false;
  for (char c : s) {
    if (c == '_') {
      underscore = true;
      continue;
    }
    unsigned d = 99;
    if (c >= '0' && c <= '9') d = c - '0';
    if (lower(c) >= 'a' && lower(c) <= 'z') d = lower(c) - 'a' + 10;
    if (d >= base) return std::nullopt;
    n = n * base + d;
    if (n > (unsigned __int128)1 << 64) n = (unsigned __int128)1 << 64;  // saturate: out of range
  }
  if (underscore && !underscoresOK(text)) return std::nullopt;
  const unsigned __int128 limit = ((unsigned __int128)1 << 63) - (neg ? 0 : 1);
  if (n > limit) return std::nullopt;
  return neg ? static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(n))
             : static_cast<std::int64_t>(n);
}

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (std::size_t pos = 0; pos <= in.size() && args.size() < 16;) {
    const std::size_t nul = std::min(in.find('\0', pos), in.size());
    args.emplace_back(in.substr(pos, nul - pos));
    pos = nul + 1;
  }

  if (cli::parseInt(args[0]) != plainParseInt(args[0])) __builtin_trap();

  constexpr std::string_view kKeyDefault = "~/.tovrik/agent-key.pem";
  const auto out = cli::Parse(args, kKeyDefault);
  const std::string usage = cli::Usage(kKeyDefault);
  switch (out.kind) {
    case cli::ParseOutcome::kHelp:
      if (out.message != usage) __builtin_trap();
      return 0;
    case cli::ParseOutcome::kError:
      if (out.message.size() <= usage.size() + 1 || !endsWith(out.message, "\n" + usage)) {
        __builtin_trap();
      }
      return 0;
    case cli::ParseOutcome::kRun:
      break;
  }
  std::vector<std::string> again{"-port", std::to_string(out.flags.port), "--key=" + out.flags.key,
                                 out.flags.version ? "-version" : "-version=false",
                                 "-log=" + out.flags.log};
  for (const auto& o : out.flags.origin.values) again.push_back("-origin=" + o);
  if (out.flags.autostart) again.push_back(*out.flags.autostart ? "-autostart=on" : "-autostart=off");
  if (out.flags.diagnose) again.insert(again.end(), {"-diagnose", "--host=" + out.flags.host});
  const auto back = cli::Parse(again, kKeyDefault);
  if (back.kind != cli::ParseOutcome::kRun || back.flags.port != out.flags.port ||
      back.flags.key != out.flags.key || back.flags.version != out.flags.version ||
      back.flags.origin.values != out.flags.origin.values || back.flags.log != out.flags.log ||
      back.flags.autostart != out.flags.autostart || back.flags.diagnose != out.flags.diagnose ||
      back.flags.host != out.flags.host) {
    __builtin_trap();
  }
  // What another agent is started with: the same settings, never -version,
  // -autostart or -diagnose.
  const auto started = cli::Parse(cli::FlagArgs(out.flags), kKeyDefault);
  if (started.kind != cli::ParseOutcome::kRun || started.flags.port != out.flags.port ||
      started.flags.key != out.flags.key || started.flags.log != out.flags.log ||
      started.flags.origin.values != out.flags.origin.values || started.flags.version ||
      started.flags.autostart || started.flags.diagnose) {
    __builtin_trap();
  }
  return 0;
}
