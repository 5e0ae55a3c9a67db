// The one reading of an IPv4 host text that the agent accepts from outside.
#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include <optional>
#include <string_view>

namespace common {

// The address of a dotted-quad text: exactly four parts of one to three
// ASCII digits, each read as decimal (leading zeros included: "010" is ten)
// and at most 255. Anything else (three parts, a trailing dot, spaces, a
// sign, hex, octal or IPv6 forms) is nullopt. Every place that checks a host
// and every place that dials it reads the text through this, so the address
// checked is the address dialled.
std::optional<boost::asio::ip::address_v4> ParseIPv4(std::string_view text);

}  // namespace common
