// What diagnosing discovery reads, on either system: this machine's own
// loopback adapter as the tables list it. (The lab's adapters, routes and
// neighbours are read by the diagnosis in tests/netns/diagnose_netns_test.)
#include "platform/netfacts.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

TEST(NetworkFactsTest, LoopbackIsListedAsSuch) {
  const auto adapters = platform::Adapters();
  const auto loopback = std::find_if(adapters.begin(), adapters.end(), [](const auto& a) {
    return std::any_of(a.ipv4.begin(), a.ipv4.end(), [](const platform::Ipv4Prefix& p) {
      return p.addr == std::array<std::uint8_t, 4>{127, 0, 0, 1};
    });
  });
  ASSERT_NE(loopback, adapters.end());
  EXPECT_EQ(loopback->media, platform::LinkMedia::kLoopback);
  EXPECT_NE(loopback->index, 0u);
  EXPECT_TRUE(loopback->mac.empty());
  EXPECT_TRUE(platform::Neighbours().has_value());
}

}  // namespace
