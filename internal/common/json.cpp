#include "common/json.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <vector>

namespace common {
namespace {

void writeString(std::string& out, boost::json::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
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
        out += kHex[c >> 4];
        out += kHex[c & 15];
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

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
  out += '\n';
  return out;
}

}  // namespace common
