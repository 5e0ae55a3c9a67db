// Text from the system or the network (adapter names, device names, rule
// names) made safe to send as JSON or to show in a terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace common {

// The code point of the UTF-8 sequence at s[at] and its length in bytes.
// A byte that starts no valid sequence, or a sequence cut short (overlong
// forms, surrogates and code points past U+10FFFF included), gives
// kNotUTF8 and the length of its longest valid start, at least 1: the
// unit that one U+FFFD stands for.
inline constexpr std::uint32_t kNotUTF8 = 0xFFFFFFFF;
struct Decoded {
  std::uint32_t cp;
  std::size_t length;
};
Decoded DecodeUTF8(std::string_view s, std::size_t at);

// `s` with every invalid unit (DecodeUTF8) replaced by U+FFFD.
std::string ValidUTF8(std::string_view s);

// ValidUTF8(s) with every control character escaped, so that a name can
// neither move a terminal's cursor nor start a new line of the report: C0
// and DEL as \xNN, C1 (U+0080 to U+009F) as \uNNNN.
std::string Printable(std::string_view s);

}  // namespace common
