/*
 * Checks the DNS decoder and the question builder against packets written out byte by byte. A
 * chainable builder appends big-endian fields, labels and compression pointers, leaves a gap for a
 * record's data length and fills it in once the data is there. Some tests decode a compressed
 * response or send names through BuildQuestion and back through Parse; others feed the two
 * functions input they must refuse. Offsets count from the start of the packet, so the 12-byte
 * header puts the first name at offset 12.
 */
#include "mdns/dns.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace mdns::dns {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds packets by hand, so the tests can also build broken ones.
struct packet {
  Bytes b;
  // High byte first, as DNS puts numbers on the wire: 37111 (0x90F7) is appended as 0x90, 0xF7.
  packet& u16(unsigned v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  packet& u32(unsigned v) { return u16(v >> 16).u16(v & 0xFFFF); }
  packet& raw(Bytes more) {
    b.insert(b.end(), more.begin(), more.end());
    return *this;
  }
  // Plain labels, then a zero byte (or a pointer when ptr >= 0).
  packet& name(std::vector<std::string> labels, int ptr = -1) {
    // Lengths are not checked: a label of 64 bytes or more would give a length byte that reads as
    // another label type.
    for (const auto& l : labels) {
      b.push_back(static_cast<std::uint8_t>(l.size()));
      b.insert(b.end(), l.begin(), l.end());
    }
    // The two top bits mark a pointer and the other 14 hold the offset, so 12 gives 0xC00C. A
    // pointer ends the name, hence no zero byte after it.
    if (ptr >= 0) return u16(0xC000 | static_cast<unsigned>(ptr));
    b.push_back(0);
    return *this;
  }
  packet& header(unsigned qd, unsigned an, unsigned flags = 0x8400) {
    return u16(0).u16(flags).u16(qd).u16(an).u16(0).u16(0);
  }
  // Type, class, TTL and a data length that callers fill in.
  std::size_t rrHeader(unsigned type, unsigned cls = 0x8001) {
    // The length goes out as 0, and the offset just behind it is returned so that fixLength can
    // find the gap again.
    u16(type).u16(cls).u32(120).u16(0);
    return b.size();
  }
  // Counts from dataStart to the current end of the packet, so it has to run when the data is
  // complete and before the next record begins.
  void fixLength(std::size_t dataStart) {
    const std::size_t n = b.size() - dataStart;
    b[dataStart - 2] = static_cast<std::uint8_t>(n >> 8);
    b[dataStart - 1] = static_cast<std::uint8_t>(n);
  }
};

// A response as a phone sends it: compressed names throughout.
Bytes phoneResponse() {
  packet p;
  p.header(0, 5);
  const int svc = static_cast<int>(p.b.size());  // _adb-tls-connect._tcp.local.
  p.name({"_adb-tls-connect", "_tcp", "local"});
  std::size_t d = p.rrHeader(kTypePTR, 1);
  // The first name takes 29 bytes and its record header 10, so this is 12 + 29 + 10 = 51.
  const int inst = static_cast<int>(p.b.size());
  p.name({"adb-R58M-abc123"}, svc);
  p.fixLength(d);
  p.name({}, inst);
  d = p.rrHeader(kTypeSRV);
  p.u16(0).u16(0).u16(37111);
  const int host = static_cast<int>(p.b.size());
  // The host name borrows the tail of the first name: 12 + 22 = 34 is the offset of the length
  // byte of "local".
  p.name({"Android-2"}, svc + 1 + 16 + 1 + 4);  // "local."
  p.fixLength(d);
  p.name({}, inst);
  d = p.rrHeader(kTypeTXT);
  // Two strings, "v=1" and an empty one; the empty one has to survive decoding too.
  p.raw({3, 'v', '=', '1', 0});
  p.fixLength(d);
  p.name({}, host);
  d = p.rrHeader(kTypeA);
  p.raw({192, 168, 77, 20});
  p.fixLength(d);
  p.name({}, host);
  d = p.rrHeader(kTypeAAAA);
  p.raw(Bytes(16, 0xfe));
  p.fixLength(d);
  return p.b;
}

TEST(DnsTest, ParsesCompressedResponse) {
  const Bytes pkt = phoneResponse();
  auto m = Parse(pkt);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->flags, 0x8400);
  ASSERT_EQ(m->records.size(), 5u);
  const auto& r = m->records;
  EXPECT_EQ(r[0].name, "_adb-tls-connect._tcp.local.");
  EXPECT_EQ(r[0].target, "adb-R58M-abc123._adb-tls-connect._tcp.local.");
  EXPECT_EQ(r[1].type, kTypeSRV);
  EXPECT_EQ(r[1].cls, kClassIN);  // cache-flush bit removed
  EXPECT_EQ(r[1].port, 37111);
  EXPECT_EQ(r[1].target, "Android-2.local.");
  EXPECT_EQ(r[2].txt, std::vector<std::string>({"v=1", ""}));
  EXPECT_EQ(r[3].name, "Android-2.local.");
  EXPECT_EQ(r[3].a, (std::array<std::uint8_t, 4>{192, 168, 77, 20}));
  EXPECT_EQ(r[4].aaaa[15], 0xfe);
}

// The same bytes must come out with and without the final dot. Type 12 is PTR, and 0x8001 is class
// IN with the top bit set to ask for a unicast reply.
TEST(DnsTest, QuestionBytes) {
  auto q = BuildQuestion("_adb-tls-pairing._tcp.local.", kTypePTR, true);
  ASSERT_TRUE(q);
  packet want;
  want.header(1, 0, 0).name({"_adb-tls-pairing", "_tcp", "local"}).u16(12).u16(0x8001);
  EXPECT_EQ(*q, want.b);
  auto noDot = BuildQuestion("_adb-tls-pairing._tcp.local", kTypePTR, true);
  ASSERT_TRUE(noDot);
  EXPECT_EQ(*noDot, want.b);
}

// Names leave the decoder escaped and go back to the wire unchanged.
TEST(DnsTest, PresentationFormRoundTrip) {
  // label holds the raw bytes and text their escaped form: a backslash before a special character,
  // or a backslash and three decimal digits, so 0xC3 becomes \195.
  const struct {
    std::string label;
    std::string text;
  } kLabels[] = {
      {"Pixel 7", "Pixel\\ 7"},
      {"a.b", "a\\.b"},
      {"q\"'();@\\", "q\\\"\\'\\(\\)\\;\\@\\\\"},
      {std::string("x\x01y\x7f", 4), "x\\001y\\127"},
      {"\xc3\xa9", "\\195\\169"},
      {"plain-Label_1", "plain-Label_1"},
  };
  for (const auto& c : kLabels) {
    SCOPED_TRACE(c.text);
    auto q = BuildQuestion(c.text + "._tcp.local.", kTypePTR, false);
    ASSERT_TRUE(q) << q.error().Text();
    auto m = Parse(*q);
    ASSERT_TRUE(m) << m.error().Text();
    ASSERT_EQ(m->questions.size(), 1u);
    EXPECT_EQ(m->questions[0].name, c.text + "._tcp.local.");
    EXPECT_EQ(m->questions[0].cls, kClassIN);
    // Byte 12 is the first length byte after the header. It must count raw bytes, not escaped
    // text: "Pixel 7" gives 7 although its text has 8 characters.
    EXPECT_EQ((*q)[12], c.label.size());
  }
}

TEST(DnsTest, BuildQuestionRefusesBadNames) {
  // In order: an empty label, a backslash with nothing after it, an escape with two digits, an
  // escape above 255, a name of two dots, and a label over the 63-byte limit.
  for (const char* name : {"a..b.", "\\", "a\\12", "a\\256.", "..",
                           "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.local."}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(BuildQuestion(name, kTypePTR, true));
  }
  // Each label is short here, so it is the total above 255 bytes that has to be refused. The lone
  // dot below is the root name, which is valid.
  std::string longName;
  for (int i = 0; i < 26; ++i) longName += "abcdefghi.";  // 260 bytes on the wire
  EXPECT_FALSE(BuildQuestion(longName, kTypePTR, true));
  EXPECT_TRUE(BuildQuestion(".", kTypePTR, true));
}

// Packets a hostile host could send. Each must fail cleanly.
TEST(DnsTest, HostilePackets) {
  // The header announces one record and the body starts at offset 12, which is why 0xC00C in the
  // first pointer case refers to itself.
  const auto withRecord = [](auto body) {
    packet p;
    p.header(0, 1);
    body(p);
    return p.b;
  };
  std::vector<std::pair<const char*, Bytes>> cases;
  cases.emplace_back("empty", Bytes{});
  cases.emplace_back("short header", Bytes{0, 0, 0x84, 0, 0, 0, 0});
  cases.emplace_back("pointer to itself", withRecord([](packet& p) { p.u16(0xC00C); }));
  // 0xC00E refers to offset 14, right behind the pointer's own two bytes, where a well-formed name
  // stands.
  cases.emplace_back("pointer forward", withRecord([](packet& p) { p.u16(0xC00E).name({"a"}); }));
  cases.emplace_back("pointer out of the packet", withRecord([](packet& p) { p.u16(0xFFFF); }));
  cases.emplace_back("pointer into own labels", withRecord([](packet& p) {
    p.name({"a"}, 12);  // label at 12, then a pointer back to it
  }));
  cases.emplace_back("truncated pointer", withRecord([](packet& p) { p.raw({0xC0}); }));
  // 0x41 has the top bits 01 and 0x81 in the next case has 10; plain lengths have 00 and pointers
  // 11.
  cases.emplace_back("label type 01", withRecord([](packet& p) { p.raw({0x41, 'a', 0}); }));
  cases.emplace_back("label type 10", withRecord([](packet& p) { p.raw({0x81, 'a', 0}); }));
  cases.emplace_back("label past the end", withRecord([](packet& p) { p.raw({10, 'a', 'b'}); }));
  cases.emplace_back("name without end", withRecord([](packet& p) { p.raw({1, 'a', 1, 'b'}); }));
  cases.emplace_back("name over 255 bytes", withRecord([](packet& p) {
    for (int i = 0; i < 5; ++i) p.raw({63}).raw(Bytes(63, 'x'));
    p.name({}).rrHeader(kTypeA);
  }));
  // Three labels and the zero byte make 193 bytes, which is allowed. The second name adds a
  // 64-byte label in front of them and reaches 257, so the limit must count what a pointer leads
  // to.
  cases.emplace_back("name over 255 bytes through pointers", [] {
    packet p;
    p.header(0, 2);
    for (int i = 0; i < 3; ++i) p.raw({63}).raw(Bytes(63, 'x'));
    p.name({});
    p.fixLength(p.rrHeader(kTypeTXT));
    p.raw({63}).raw(Bytes(63, 'y')).u16(0xC00C);
    p.fixLength(p.rrHeader(kTypePTR, 1));
    return p.b;
  }());
  // Type and class are there, but the TTL and the data length are missing.
  cases.emplace_back("truncated record header", withRecord([](packet& p) { p.name({"a"}).u16(1).u16(1); }));
  cases.emplace_back("data length past the end", withRecord([](packet& p) {
    p.name({"a"}).u16(kTypeA).u16(1).u32(1).u16(40).raw({1, 2, 3, 4});
  }));
  cases.emplace_back("A of 5 bytes", withRecord([](packet& p) {
    p.name({"a"});
    auto d = p.rrHeader(kTypeA);
    p.raw({1, 2, 3, 4, 5});
    p.fixLength(d);
  }));
  cases.emplace_back("AAAA of 4 bytes", withRecord([](packet& p) {
    p.name({"a"});
    auto d = p.rrHeader(kTypeAAAA);
    p.raw({1, 2, 3, 4});
    p.fixLength(d);
  }));
  // An SRV record holds priority, weight and port, six bytes, before its target; three bytes end
  // inside the second number.
  cases.emplace_back("SRV too short", withRecord([](packet& p) {
    p.name({"a"});
    auto d = p.rrHeader(kTypeSRV);
    p.raw({0, 0, 0});
    p.fixLength(d);
  }));
  cases.emplace_back("SRV target past its data", withRecord([](packet& p) {
    p.name({"a"});
    auto d = p.rrHeader(kTypeSRV);
    p.u16(0).u16(0).u16(1).raw({4, 'h'});
    // The length is taken now, as 8, so the label that claims 4 bytes has one of them inside the
    // data. A decoder that checks against the packet's end alone would accept it.
    p.fixLength(d);
    p.raw({'o', 's', 't', 0});  // the rest of the name lies behind the data
  }));
  // The data length is 4, but the name ends after 3 bytes; leftover data makes the record invalid.
  cases.emplace_back("PTR with trailing bytes", withRecord([](packet& p) {
    p.name({"a"});
    auto d = p.rrHeader(kTypePTR);
    p.name({"b"}).raw({9});
    p.fixLength(d);
  }));
  cases.emplace_back("TXT string past its data", withRecord([](packet& p) {
    p.name({"a"});
    auto d = p.rrHeader(kTypeTXT);
    p.raw({5, 'v', '=', '1'});
    p.fixLength(d);
  }));
  // The bytes present form one complete question, so decoding has to stop at the second of the
  // 65535 announced.
  cases.emplace_back("counts that lie", [] {
    packet p;
    p.header(0xFFFF, 0xFFFF);
    p.name({"a"}).u16(kTypePTR).u16(1);
    return p.b;
  }());
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    auto m = Parse(bytes);
    // An accepted packet ends the test here, since error() below needs a failed result.
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Text().rfind("dns: ", 0), 0u) << m.error().Text();
  }
}

TEST(DnsTest, SameNameIgnoresAsciiCase) {
  EXPECT_TRUE(SameName("Android-2.LOCAL.", "android-2.local."));
  EXPECT_FALSE(SameName("android-2.local.", "android-3.local."));
  // 227 is 195 + 32, the distance between upper and lower case in ASCII. Bytes outside A to Z must
  // not be folded that way.
  EXPECT_FALSE(SameName("\\195.", "\\227."));
}

}  // namespace
}  // namespace mdns::dns
