#include "common/json.hpp"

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

}  // namespace
