// The product's two built-in update feeds.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/build_settings.h"

namespace vantrel {
namespace {

std::string_view host_of(std::string_view url) {
  url.remove_prefix(std::string_view("https://").size());
  return url.substr(0, url.find('/'));
}

// One host's outage must not take both feeds down.
TEST(FeedSettings, TheTwoBuiltInFeedsLiveOnDifferentHosts) {
  const std::string_view primary = settings::update_url_primary;
  const std::string_view secondary = settings::update_url_secondary;
  EXPECT_TRUE(primary.starts_with("https://"));
  EXPECT_TRUE(secondary.starts_with("https://"));
  EXPECT_TRUE(primary.ends_with("/u/latest.json"));
  EXPECT_TRUE(secondary.ends_with("/latest.json"));
  EXPECT_FALSE(secondary.ends_with("/u/latest.json"));
  EXPECT_EQ(primary.size(), 43u) << primary;
  EXPECT_EQ(secondary.size(), 44u) << secondary;
  EXPECT_NE(host_of(primary), host_of(secondary));
}

}  // namespace
}  // namespace vantrel
