// libFuzzer target for the DNS decoder, which reads whatever any host on the
// local link sends. Built by test.sh with clang under AddressSanitizer.
#include "mdns/dns.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = mdns::dns::Parse(std::span<const std::uint8_t>(data, size));
  if (!m) return 0;
  // Every decoded name goes back to the wire as the same name: the
  // follow-up question relies on it.
  auto roundTrip = [](const std::string& name) {
    auto q = mdns::dns::BuildQuestion(name, mdns::dns::kTypePTR, true);
    if (!q) __builtin_trap();
    auto back = mdns::dns::Parse(*q);
    if (!back || back->questions.size() != 1 || back->questions[0].name != name) __builtin_trap();
  };
  for (const auto& q : m->questions) roundTrip(q.name);
  for (const auto& r : m->records) {
    roundTrip(r.name);
    if (r.type == mdns::dns::kTypePTR || r.type == mdns::dns::kTypeSRV) roundTrip(r.target);
  }
  return 0;
}
