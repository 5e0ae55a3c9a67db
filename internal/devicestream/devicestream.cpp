#include "devicestream/devicestream.hpp"

#include <string>

namespace devicestream {
namespace {

class errCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "devicestream"; }
  std::string message(int ev) const override {
    switch (ev) {
      case ErrNotPaired: return "not-paired";
      case ErrUpgradeProtocol: return "protocol";
    }
    return "device stream error";
  }
};

class tlsCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tls"; }
  std::string message(int ev) const override {
    return ev == ErrRemoteAlert ? "remote error: tls: alert" : "tls: failure";
  }
};

}  // namespace

const std::error_category& ErrCategory() noexcept {
  static const errCategory cat;
  return cat;
}

const std::error_category& TLSCategory() noexcept {
  static const tlsCategory cat;
  return cat;
}

}  // namespace devicestream
