// Compact JSON text for the HTTP API's replies.
#pragma once

#include <boost/json/value.hpp>

#include <string>

namespace common {

// How object members are ordered in the output.
enum class Members {
  kSorted,    // ascending byte order of the names (replies built from named members)
  kDeclared,  // insertion order (fixed records such as a discovered device)
};

// Serializes `v` without spaces, followed by one line feed. Inside strings
// "<", ">" and "&" are written as \u003c, \u003e and \u0026, so a reply can
// never be read as markup, and bytes that are not UTF-8 as U+FFFD, so the
// output is valid UTF-8 whatever the strings hold.
std::string ToJSON(const boost::json::value& v, Members order);

}  // namespace common
