// What the POSIX sources of the platform layer share; nothing outside
// internal/platform includes this.
#pragma once

#include "common/error.hpp"

#include <string>
#include <system_error>

namespace platform::posix_shared {

// The error `err` (an errno value) of `op` on `path`: "op path: reason".
inline common::Error SysError(int err, const std::string& op, const std::string& path) {
  std::error_code ec(err, std::generic_category());
  return common::Error{ec, op + " " + path + ": " + ec.message()};
}

}  // namespace platform::posix_shared
