// The JSON body of POST /pair and its decoder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace server {

struct pairRequest {
  std::string Host;
  std::int64_t Port = 0;
  std::string Code;
};

// Decodes the first JSON value of `body` into a pairRequest. Member names
// match "host", "port" and "code" ignoring ASCII letter case, and members are
// taken in the order they appear, so a later one wins over an earlier one of
// the same name; other members are ignored, whatever they hold; null leaves
// a member as it was. Text after the first value is not looked at.
// nullopt when the body holds no complete JSON value, when that value is
// neither an object nor null, or when any matching member has the wrong type:
// host and code must be strings, the port an integer without fraction or
// exponent that fits in 64 bits. A wrong type is refused even when a later
// member of the same name is fine. The handler checks the values themselves.
std::optional<pairRequest> decodePairRequest(std::string_view body);

}  // namespace server
