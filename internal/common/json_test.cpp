#include "common/json.hpp"
#include "common/utf8.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace {

TEST(ToJSONTest, SortedMembersEscapesAndTrailingLineFeed) {
  boost::json::object o;
  o["version"] = "1.2.0";
  o["name"] = "a<b>&c\"\n";
  o["capabilities"] = boost::json::array{"tcpip", "mdns"};
  o["protocol"] = 2;
  o["ok"] = false;
  EXPECT_EQ(common::ToJSON(o, common::Members::kSorted),
            "{\"capabilities\":[\"tcpip\",\"mdns\"],\"name\":\"a\\u003cb\\u003e\\u0026c\\\"\\n\","
            "\"ok\":false,\"protocol\":2,\"version\":\"1.2.0\"}\n");
}

TEST(ToJSONTest, DeclaredOrderKeepsInsertionOrderAndEmptyLists) {
  boost::json::object ep;
  ep["name"] = "adb-X";
  ep["host"] = "192.168.1.2";
  ep["port"] = 5555;
  boost::json::object r;
  r["connect"] = boost::json::array{ep};
  r["pairing"] = boost::json::array{};
  EXPECT_EQ(common::ToJSON(r, common::Members::kDeclared),
            "{\"connect\":[{\"name\":\"adb-X\",\"host\":\"192.168.1.2\",\"port\":5555}],"
            "\"pairing\":[]}\n");
}

// Names from the system and the network are any bytes: the reply is valid
// UTF-8 whatever they hold, each unit that is not UTF-8 one U+FFFD, and
// valid text (control characters escaped) goes through as it is.
TEST(ToJSONTest, AnyBytesGiveValidUTF8) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string in, want;
  } kCases[] = {
      {"e\xff\x1b[7m", "e" + r + "\\u001b[7m"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb1", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb1"},
      {"\x80\xbf", r + r},                        // continuation bytes alone
      {"\xc3", r},                                // cut short at the end
      {"\xe2\x82", r},                            // one unit: the longest valid start
      {"\xe2\x82x", r + "x"},
      {"\xc0\xaf", r + r},                        // overlong "/"
      {"\xe0\x80\xaf", r + r + r},                // overlong, 3 bytes
      {"\xed\xa0\x80", r + r + r},                // a surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},        // past U+10FFFF
      {"\xf8\x88\x80\x80\x80", r + r + r + r + r},
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},   // U+10FFFF itself
      {std::string("a\0b", 3), "a\\u0000b"},
      {"\xc2\x85 \xe2\x80\xa8", "\xc2\x85 \xe2\x80\xa8"},  // NEL and LINE SEPARATOR are JSON
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    boost::json::object o;
    o[c.in] = c.in;  // names and values alike
    const std::string out = common::ToJSON(o, common::Members::kSorted);
    EXPECT_EQ(out, "{\"" + c.want + "\":\"" + c.want + "\"}\n");
    boost::system::error_code ec;
    boost::json::parse(out, ec);  // a strict parser: invalid UTF-8 is an error
    EXPECT_FALSE(ec) << ec.message();
  }
}

// The text report's form of a name: valid UTF-8 without a control
// character, so it can neither drive a terminal nor start a line.
TEST(PrintableTest, ControlsEscapedAndInvalidBytesReplaced) {
  const struct {
    std::string in, want;
  } kCases[] = {
      {"e\xff\x1b[7m", "e\xEF\xBF\xBD\\x1b[7m"},
      {"Wi-Fi 2\r\nFindings", "Wi-Fi 2\\x0d\\x0aFindings"},
      {"tab\tdel\x7f", "tab\\x09del\\x7f"},
      {"\xc2\x9b" "31m", "\\u009b31m"},  // the one-byte CSI of C1
      {"Ethernet (\xc3\xa9) \xe2\x80\x94 \\", "Ethernet (\xc3\xa9) \xe2\x80\x94 \\"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(common::Printable(c.in), c.want);
  }
}

}  // namespace
