#pragma once
// The product's default build settings, read from cmake/BuildSettings.cmake itself, so
// tests of the defaults pass in a build a packager configured with other values.
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::testing {

// The default of `set(<variable> "<value>" CACHE ...)`; none when the file has none.
std::optional<std::string> default_build_setting(std::string_view variable);

// Where the defaults were read from, for failure messages.
std::string_view build_settings_file();

}  // namespace vantrel::testing
