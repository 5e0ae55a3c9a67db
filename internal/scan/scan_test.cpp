#include "scan/scan.hpp"

#include <gtest/gtest.h>

namespace {

TEST(IsPrivateHostTest, Ranges) {
  const struct {
    const char* host;
    bool want;
  } kCases[] = {
      {"192.168.1.1", true},        {"10.255.255.255", true},   {"172.16.0.1", true},
      {"172.31.255.255", true},     {"169.254.10.20", true},    {"127.0.0.1", true},
      {"010.000.000.001", true},    {"172.15.0.1", false},      {"172.32.0.1", false},
      {"192.167.1.1", false},       {"169.253.1.1", false},     {"11.0.0.1", false},
      {"8.8.8.8", false},           {"0010.1.1.1", false},      {"192.168.1.256", false},
      {"192.168.1.999", false},     {"", false},                {"10.0.0", false},
      {"10.0.0.1.", false},         {"10..0.1", false},         {"10.0.0.1 ", false},
      {"+10.0.0.1", false},         {"10.-0.0.1", false},       {"localhost", false},
      {"::1", false},               {"::ffff:10.0.0.1", false}, {"10.0.0.1.5", false},
      {"\xef\xbc\x91\x30.0.0.1", false},  // full-width digit one, then 0
      {"1\xd9\xa0.0.0.1", false},         // Arabic-Indic zero: 3 bytes
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(scan::IsPrivateHost(c.host), c.want);
  }
}

// The address the check read is the one to dial: leading zeros are
// decimal, never octal.
TEST(PrivateHostTest, TheAddressAsTheRuleReadsIt) {
  const struct {
    const char* host;
    const char* want;
  } kCases[] = {
      {"010.0.0.1", "10.0.0.1"},         {"172.016.0.1", "172.16.0.1"},
      {"192.168.010.1", "192.168.10.1"}, {"010.000.000.001", "10.0.0.1"},
      {"192.168.077.001", "192.168.77.1"}, {"10.0.0.01", "10.0.0.1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.host);
    const auto addr = scan::PrivateHost(c.host);
    ASSERT_TRUE(addr);
    EXPECT_EQ(addr->to_string(), c.want);
  }
  EXPECT_FALSE(scan::PrivateHost("8.0.0.1"));
  EXPECT_FALSE(scan::PrivateHost("0x0a.0.0.1"));
}

platform::InterfaceAddr ip(std::vector<std::uint8_t> bytes, int prefixLen) {
  platform::InterfaceAddr a;
  a.isIP = true;
  a.ip = std::move(bytes);
  a.mask.assign(a.ip.size(), 0);
  for (int i = 0; i < prefixLen; ++i) a.mask[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
  return a;
}

std::vector<std::uint8_t> mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

TEST(HostsFromAddrsTest, Blocks) {
  platform::InterfaceAddr link;  // an address of another kind
  const std::vector<std::uint8_t> fe80 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const std::vector<std::uint8_t> doc = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const struct {
    const char* name;
    std::vector<platform::InterfaceAddr> addrs;
    size_t count;
    const char* first;
    const char* last;
  } kCases[] = {
      {"two adapters on one net", {ip({192, 168, 1, 20}, 24), ip({192, 168, 1, 21}, 24)}, 254,
       "192.168.1.1", "192.168.1.254"},
      {"mask ignored", {ip({10, 1, 2, 3}, 8)}, 254, "10.1.2.1", "10.1.2.254"},
      {"two blocks in order", {link, ip({192, 168, 1, 5}, 24), ip({10, 0, 0, 7}, 24)}, 508,
       "192.168.1.1", "10.0.0.254"},
      {"mapped form", {ip(mapped(192, 168, 1, 5), 120), ip({192, 168, 1, 5}, 24)}, 254,
       "192.168.1.1", "192.168.1.254"},
      {"link-local", {ip({169, 254, 7, 9}, 16)}, 254, "169.254.7.1", "169.254.7.254"},
      {"ipv6 and loopback", {ip(fe80, 64), ip(doc, 64), ip({127, 0, 0, 1}, 8)}, 0, "", ""},
      {"public only", {ip({8, 8, 8, 8}, 24)}, 0, "", ""},
      {"nothing", {}, 0, "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto hosts = scan::hostsFromAddrs(c.addrs);
    ASSERT_EQ(hosts.size(), c.count);
    if (c.count == 0) continue;
    EXPECT_EQ(hosts.front(), c.first);
    EXPECT_EQ(hosts.back(), c.last);
  }
  auto two = scan::hostsFromAddrs({ip({192, 168, 1, 5}, 24), ip({10, 0, 0, 7}, 24)});
  EXPECT_EQ(two[253], "192.168.1.254");
  EXPECT_EQ(two[254], "10.0.0.1");
}

}  // namespace
