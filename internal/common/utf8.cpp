#include "common/utf8.hpp"

namespace common {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
constexpr char kHex[] = "0123456789abcdef";

}  // namespace

Decoded DecodeUTF8(std::string_view s, std::size_t at) {
  const auto c = static_cast<unsigned char>(s[at]);
  if (c < 0x80) return {c, 1};
  // The lead byte: how many continuation bytes follow, and the range the
  // first of them must lie in (RFC 3629, section 4).
  int need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  std::uint32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return {kNotUTF8, 1};
  }
  std::size_t j = at + 1;
  for (int k = 0; k < need; ++k, ++j) {
    if (j >= s.size()) return {kNotUTF8, j - at};
    const auto d = static_cast<unsigned char>(s[j]);
    if (d < lo || d > hi) return {kNotUTF8, j - at};
    lo = 0x80, hi = 0xBF;
    cp = (cp << 6) | (d & 0x3F);
  }
  return {cp, j - at};
}

namespace {

// `s` with each invalid unit as U+FFFD and, with `escapeControls`, each
// control character escaped.
std::string rewrite(std::string_view s, bool escapeControls) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto d = DecodeUTF8(s, i);
    const bool c0 = d.cp < 0x20 || d.cp == 0x7F, c1 = d.cp >= 0x80 && d.cp <= 0x9F;
    if (d.cp == kNotUTF8) {
      out += kReplacement;
    } else if (escapeControls && (c0 || c1)) {
      out += c0 ? "\\x" : "\\u00";
      out += kHex[d.cp >> 4];
      out += kHex[d.cp & 15];
    } else {
      out.append(s.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

}  // namespace

std::string ValidUTF8(std::string_view s) { return rewrite(s, false); }

std::string Printable(std::string_view s) { return rewrite(s, true); }

}  // namespace common
