// libFuzzer target for the Host rule of the request gate and the port
// parameter rule, which see header and query texts from any local program.
// The input is the text. What must hold: a Host that passes names the
// loopback interface (one of the three names, bracketed or not, with at
// most a port after it), a port that passes is a whole decimal number
// from 1 to 65535 that reads back the same, and so is a timeout that
// passes (any size a long long holds, either sign).
#include "server/server.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

bool isLoopbackName(std::string_view h) {
  return h == "127.0.0.1" || h == "localhost" || h == "::1";
}

std::string_view trimBrackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return s;
}

// The host text names the loopback interface: the whole text is a loopback
// name (brackets around it aside), or it is such a name followed by one
// colon and a port with no colon of its own.
bool namesLoopback(std::string_view host) {
  if (isLoopbackName(trimBrackets(host))) return true;
  const auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  return isLoopbackName(trimBrackets(host.substr(0, colon)));
}

void checkPort(std::string_view text) {
  const auto port = server::parsePort(text, 5555);
  if (text.empty()) {
    if (port != 5555) __builtin_trap();
    return;
  }
  if (!port) return;
  if (*port < 1 || *port > 65535) __builtin_trap();
  // Sign and leading zeros aside, the text is the number's decimal form.
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  if (digits != std::to_string(*port)) __builtin_trap();
}

void checkTimeout(std::string_view text) {
  const auto ms = server::parseTimeoutMs(text);
  if (text.empty()) {
    if (ms != 3000) __builtin_trap();
    return;
  }
  if (!ms) return;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  std::string want = std::to_string(*ms);
  if (!want.empty() && want.front() == '-') want.erase(0, 1);
  if (digits != want) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (server::loopbackHost(text) && !namesLoopback(text)) __builtin_trap();
  checkPort(text);
  checkTimeout(text);
  return 0;
}
