// The parameter rules of the request gate and the endpoints: the Host test,
// the port parameter and the pairing code. Kept apart from the server so that
// they can be exercised on their own (unit tests, fuzzing).
#include "server/server.hpp"

#include <charconv>

namespace server {

bool loopbackHost(std::string_view host) {
  // Keep the host part of "[addr]:port" or "name:port" (empty port allowed,
  // but a port has no colon of its own); anything else (no colon, a bare
  // IPv6 address, "[::1]:80:90") is taken whole.
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close != host.npos && close + 1 < host.size() && host[close + 1] == ':' &&
        host.find(':', close + 2) == host.npos) {
      host = host.substr(1, close - 1);
    }
  } else {
    size_t colon = host.find(':');
    if (colon != host.npos && host.find(':', colon + 1) == host.npos) host = host.substr(0, colon);
  }
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

std::optional<int> parsePort(std::string_view text, int def) {
  if (text.empty()) return def;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  long long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
    if (n > 65535) return std::nullopt;  // also keeps long digit runs from overflowing
  }
  if (negative) n = -n;
  if (n < 1 || n > 65535) return std::nullopt;
  return static_cast<int>(n);
}

std::optional<long long> parseTimeoutMs(std::string_view text) {
  if (text.empty()) return 3000;
  // One sign at most: "+5" and "-5", never "+-5".
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  const std::string_view digits = !text.empty() && text.front() == '-' ? text.substr(1) : text;
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  long long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

bool IsPairingCode(std::string_view code) {
  if (code.size() != 6) return false;
  for (char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace server
