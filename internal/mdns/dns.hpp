// The small part of DNS that an mDNS browse needs: building a question and
// decoding a message. The decoder reads packets that any host on the local
// link can send, so it checks every length and offset against the packet and
// fails with an error instead of reading out of bounds or looping.
#pragma once

#include "common/error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mdns::dns {

enum Type : std::uint16_t {
  kTypeA = 1,
  kTypePTR = 12,
  kTypeTXT = 16,
  kTypeAAAA = 28,
  kTypeSRV = 33,
};
inline constexpr std::uint16_t kClassIN = 1;
// Top bit of a question's class: "a unicast reply is wanted" (RFC 6762 5.4).
inline constexpr std::uint16_t kUnicastResponse = 0x8000;
// Top bit of the header flags: the message is a response.
inline constexpr std::uint16_t kFlagResponse = 0x8000;

// Longest name on the wire, length bytes and final zero included.
inline constexpr std::size_t kMaxNameWire = 255;

struct Question {
  std::string name;  // presentation form, ends with "."
  std::uint16_t type = 0;
  std::uint16_t cls = 0;  // unicast-response bit included
};

// One resource record. Only the fields of its type are filled; records of
// other types keep their header only.
struct Record {
  std::string name;  // presentation form, ends with "."
  std::uint16_t type = 0;
  std::uint16_t cls = 0;  // cache-flush bit removed
  std::uint32_t ttl = 0;
  std::string target;  // PTR: the name pointed to; SRV: the host
  std::uint16_t port = 0;  // SRV
  std::vector<std::string> txt;  // TXT: the character strings
  std::array<std::uint8_t, 4> a{};  // A
  std::array<std::uint8_t, 16> aaaa{};  // AAAA
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> records;  // answer, authority and additional sections in order
};

// Decodes one DNS message. Fails (kind common::Errc::kFailed, text starting
// "dns: ") on a truncated header, question or record, a record count larger
// than the records present, a compression pointer that does not point
// backwards or leaves the packet, a reserved label type, a name longer than
// 255 bytes on the wire, or record data that does not fit its length. Bytes
// after the last counted record are ignored. Pure; safe on any input.
common::Result<Message> Parse(std::span<const std::uint8_t> packet);

// A query with id 0, no flags (recursion not desired) and one question for
// `name` (presentation form; a final "." is optional). With
// `unicastResponse` the question's class carries the unicast-response bit.
// Escapes as Parse writes them (a backslash before a character, or before
// three decimal digits) are read back, so a name from a decoded record makes
// the same wire name. Fails when a label is empty or longer than 63 bytes,
// an escape is malformed, or the name is longer than 255 bytes on the wire.
common::Result<std::vector<std::uint8_t>> BuildQuestion(std::string_view name, std::uint16_t type,
                                                        bool unicastResponse);

// Name equality as DNS has it: ASCII letters compare without case.
bool SameName(std::string_view a, std::string_view b);

}  // namespace mdns::dns
