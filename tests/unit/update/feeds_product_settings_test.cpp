// The product's two built-in update feeds, as cmake/BuildSettings.cmake gives them by
// default. A packager may configure other feeds; the defaults are read from the file,
// not from the configured build, so such a build passes too.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tests/support/build_defaults.h"

namespace vantrel {
namespace {

std::string_view host_of(std::string_view url) {
  url.remove_prefix(std::string_view("https://").size());
  return url.substr(0, url.find('/'));
}

// One host's outage must not take both feeds down.
TEST(FeedSettings, TheTwoDefaultFeedsLiveOnDifferentHosts) {
  const auto primary_setting = testing::default_build_setting("VANTREL_UPDATE_URL_PRIMARY");
  const auto secondary_setting = testing::default_build_setting("VANTREL_UPDATE_URL_SECONDARY");
  ASSERT_TRUE(primary_setting) << "no default in " << testing::build_settings_file();
  ASSERT_TRUE(secondary_setting) << "no default in " << testing::build_settings_file();
  const std::string_view primary = *primary_setting;
  const std::string_view secondary = *secondary_setting;
  EXPECT_TRUE(primary.starts_with("https://")) << primary;
  EXPECT_TRUE(secondary.starts_with("https://")) << secondary;
  EXPECT_TRUE(primary.ends_with("/u/latest.json")) << primary;
  EXPECT_TRUE(secondary.ends_with("/latest.json")) << secondary;
  EXPECT_FALSE(secondary.ends_with("/u/latest.json")) << secondary;
  EXPECT_EQ(primary.size(), 43u) << primary;
  EXPECT_EQ(secondary.size(), 44u) << secondary;
  EXPECT_NE(host_of(primary), host_of(secondary));
}

}  // namespace
}  // namespace vantrel
