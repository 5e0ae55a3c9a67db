// libFuzzer target for the JSON writer and the report's text form, which
// carry names the system and the network chose (adapters, firewall rules,
// devices): any bytes. The input is the name. What must hold: the JSON is
// valid UTF-8 and parses back (with a strict parser) to the name with each
// invalid unit replaced; valid text comes back unchanged; the text form
// holds no control character and is valid UTF-8.
#include "common/json.hpp"
#include "common/utf8.hpp"

#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  const std::string valid = common::ValidUTF8(name);
  if (common::ValidUTF8(valid) != valid) __builtin_trap();  // nothing left to replace
  if (valid.size() > 3 * name.size()) __builtin_trap();

  boost::json::object o;
  o[name] = name;
  const std::string out = common::ToJSON(o, common::Members::kSorted);
  boost::system::error_code ec;
  const auto back = boost::json::parse(out, ec);  // refuses invalid UTF-8
  if (ec) __builtin_trap();
  const auto& obj = back.as_object();
  if (obj.size() != 1 || obj.begin()->key() != valid || obj.begin()->value().as_string() != valid) {
    __builtin_trap();
  }
  // Only what was not UTF-8 changes, and each change is a U+FFFD.
  if (valid != name && valid.find("\xEF\xBF\xBD") == std::string::npos) __builtin_trap();

  const std::string shown = common::Printable(name);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const auto c = static_cast<unsigned char>(shown[i]);
    if (c < 0x20 || c == 0x7F) __builtin_trap();
    // C1 controls, U+0080 to U+009F: C2 80 to C2 9F
    if (c == 0xC2 && i + 1 < shown.size() && static_cast<unsigned char>(shown[i + 1]) < 0xA0) {
      __builtin_trap();
    }
  }
  if (common::ValidUTF8(shown) != shown) __builtin_trap();
  return 0;
}
