/*
 * Reads a dotted-quad text part by part and gives up at the first part that breaks the form.
 */
#include "common/ipv4.hpp"

namespace common {

std::optional<boost::asio::ip::address_v4> ParseIPv4(std::string_view text) {
  boost::asio::ip::address_v4::bytes_type b{};
  std::size_t part = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view p = text.substr(start, dot == text.npos ? text.npos : dot - start);
    // Refuses a fifth part before b is written past its end. A trailing dot leaves an empty part,
    // and three digits keep n within 999.
    if (part >= 4 || p.empty() || p.size() > 3) return std::nullopt;
    int n = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return std::nullopt;  // bytes of non-ASCII digits fail here too
      n = n * 10 + (c - '0');
    }
    if (n > 255) return std::nullopt;
    b[part++] = static_cast<unsigned char>(n);
    if (dot == text.npos) break;
    start = dot + 1;
  }
  if (part != 4) return std::nullopt;
  return boost::asio::ip::address_v4(b);
}

}  // namespace common
