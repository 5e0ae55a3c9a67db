#include "server/pair_request.hpp"

#include <gtest/gtest.h>

namespace {

using server::decodePairRequest;
using server::pairRequest;

TEST(DecodePairRequestTest, Accepted) {
  const struct {
    const char* body;
    pairRequest want;
  } kCases[] = {
      {R"({"host":"10.0.0.1","port":5555,"code":"123456"})", {"10.0.0.1", 5555, "123456"}},
      {R"({"HOST":"h","Port":7,"cOdE":"c","extra":[1,{"host":5}]})", {"h", 7, "c"}},
      {R"({"ho\u0073t":"h"})", {"h", 0, ""}},
      // Members count in document order: the later one wins, also across
      // spellings of the same name.
      {R"({"host":"a","HOST":"b","host":"c"})", {"c", 0, ""}},
      {R"({"port":1,"PORT":2,"port":3})", {"", 3, ""}},
      {R"({"host":"a","host":null})", {"a", 0, ""}},
      {R"({"port":-5})", {"", -5, ""}},  // the range is the handler's test
      {"null", {}},
      {R"({"code":"1"} {"code":"2"} not json)", {"", 0, "1"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    const auto got = decodePairRequest(c.body);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Host, c.want.Host);
    EXPECT_EQ(got->Port, c.want.Port);
    EXPECT_EQ(got->Code, c.want.Code);
  }
}

TEST(DecodePairRequestTest, Refused) {
  for (const char* body : {
           "", " ", "{", R"({"host":"10.0.0.1")", "[]", R"("host")", "5",
           R"({"port":"5555"})", R"({"port":5555.0})", R"({"port":1e3})",
           R"({"port":18446744073709551615})", R"({"host":5})", R"({"code":123456})",
           R"({"host":{"a":1}})", R"({"code":["1"]})", R"({"host":true})",
           // A wrong type is refused even when a later member of the same
           // name would be fine.
           R"({"port":"x","port":5})", R"({"host":1,"Host":"10.0.0.1"})",
       }) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(decodePairRequest(body).has_value());
  }
}

}  // namespace
