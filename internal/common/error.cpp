/*
 * Supplies the category behind text-only errors, the throw used when a Result without a value is
 * read, and the test for operating-system codes.
 */
#include "common/error.hpp"

#include <stdexcept>

namespace common {
namespace {
class genericCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tovrik"; }
  std::string message(int) const override { return "failed"; }
};
}  // namespace

void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::system_error(e.kind, e.Text());
}

bool IsSystemError(const std::error_code& ec) noexcept {
  const std::error_category& cat = ec.category();
  // The categories Boost's own convert to (the std ones on most platforms).
  static const std::error_category& boostSystem =
      std::error_code(boost::system::error_code(0, boost::system::system_category())).category();
  static const std::error_category& boostGeneric =
      std::error_code(boost::system::error_code(0, boost::system::generic_category())).category();
  // Only the category is compared, so a default std::error_code, with value 0, gives true as well.
  return cat == std::system_category() || cat == std::generic_category() || cat == boostSystem ||
         cat == boostGeneric;
}

const std::error_category& GenericCategory() noexcept {
  // Categories compare by address, so there must be one shared object or equal kinds would differ.
  static const genericCategory cat;
  return cat;
}
}  // namespace common
