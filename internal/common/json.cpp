/*
 * Turns a Boost.JSON value into text by walking it recursively and appending to one string.
 * Strings and member names are escaped by the same code, arrays and objects are written by hand so
 * that member order can be chosen, and the remaining kinds go to Boost's serializer.
 */
#include "common/json.hpp"

#include "common/utf8.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <vector>

namespace common {
namespace {

// A JSON string of `s`, valid UTF-8 whatever `s` holds: each unit that is
// not UTF-8 becomes U+FFFD, as a strict parser would refuse the whole reply.
void writeString(std::string& out, boost::json::string_view js) {
  static const char kHex[] = "0123456789abcdef";
  const std::string_view s(js.data(), js.size());
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto d = DecodeUTF8(s, i);
    const auto c = d.cp;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '<': case '>': case '&':
        out += "\\u00";
        // The two hex digits of the character: '<' is 0x3C, so they are 3 and c.
        out += kHex[c >> 4];
        out += kHex[c & 15];
        break;
      case kNotUTF8:
        out += "\xEF\xBF\xBD";  // U+FFFD
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          // Copies the character's bytes as they came, so non-ASCII text stays unescaped.
          out.append(s.data() + i, d.length);
        }
    }
    // Moves on by whole decoded units, including those replaced above, so a length of 0 would loop
    // forever.
    i += d.length;
  }
  out += '"';
}

// Calls itself once for each nesting level, so stack use grows with the depth of the value.
void write(std::string& out, const boost::json::value& v, Members order) {
  switch (v.kind()) {
    case boost::json::kind::string:
      writeString(out, v.get_string());
      return;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        write(out, e, order);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      // Sorting pointers leaves the const object untouched and copies no members.
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(obj.size());
      for (const auto& kv : obj) members.push_back(&kv);
      if (order == Members::kSorted) {
        std::sort(members.begin(), members.end(), [](auto* a, auto* b) {
          return a->key() < b->key();  // byte order
        });
      }
      out += '{';
      bool first = true;
      for (const auto* kv : members) {
        if (!first) out += ',';
        first = false;
        writeString(out, kv->key());
        out += ':';
        write(out, kv->value(), order);
      }
      out += '}';
      return;
    }
    default:
      out += boost::json::serialize(v);  // numbers, booleans, null
  }
}

}  // namespace

std::string ToJSON(const boost::json::value& v, Members order) {
  std::string out;
  write(out, v, order);
  // Added here and not in write, so nested values do not get a line break each.
  out += '\n';
  return out;
}

}  // namespace common
