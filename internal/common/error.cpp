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

const std::error_category& GenericCategory() noexcept {
  static const genericCategory cat;
  return cat;
}
}  // namespace common
