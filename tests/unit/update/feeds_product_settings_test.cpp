// The product's two built-in update feeds, as cmake/BuildSettings.cmake gives them by
// default. A packager may configure other feeds; the defaults are read from the file,
// not from the configured build, so such a build passes too.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace vantrel {
namespace {

// The default value of `set(<variable> "<value>" CACHE ...)` in the settings file.
std::optional<std::string> default_setting(std::string_view variable) {
  std::ifstream in(VANTREL_BUILD_SETTINGS_FILE);
  std::stringstream text;
  text << in.rdbuf();
  const std::string file = text.str();
  const std::string opening = "set(" + std::string(variable) + " \"";
  const std::size_t at = file.find(opening);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t begin = at + opening.size();
  const std::size_t end = file.find('"', begin);
  if (end == std::string::npos) return std::nullopt;
  return file.substr(begin, end - begin);
}

std::string_view host_of(std::string_view url) {
  url.remove_prefix(std::string_view("https://").size());
  return url.substr(0, url.find('/'));
}

// One host's outage must not take both feeds down.
TEST(FeedSettings, TheTwoDefaultFeedsLiveOnDifferentHosts) {
  const auto primary_setting = default_setting("VANTREL_UPDATE_URL_PRIMARY");
  const auto secondary_setting = default_setting("VANTREL_UPDATE_URL_SECONDARY");
  ASSERT_TRUE(primary_setting) << "no default in " << VANTREL_BUILD_SETTINGS_FILE;
  ASSERT_TRUE(secondary_setting) << "no default in " << VANTREL_BUILD_SETTINGS_FILE;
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
