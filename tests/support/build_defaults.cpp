/*
 * Finds a variable's default in the build settings file by plain text search, reading the whole
 * file again on each call.
 */
#include "tests/support/build_defaults.h"

#include <fstream>
#include <sstream>

namespace vantrel::testing {

std::string_view build_settings_file() { return VANTREL_BUILD_SETTINGS_FILE; }

std::optional<std::string> default_build_setting(std::string_view variable) {
  std::ifstream in(VANTREL_BUILD_SETTINGS_FILE);
  std::stringstream text;
  text << in.rdbuf();
  const std::string file = text.str();
  // Because the space and quote are part of the match, "FOO" never matches set(FOO_BAR. The first
  // match wins, and set(FOO "bar" CACHE ...) gives "bar".
  const std::string opening = "set(" + std::string(variable) + " \"";
  const std::size_t at = file.find(opening);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t begin = at + opening.size();
  const std::size_t end = file.find('"', begin);
  if (end == std::string::npos) return std::nullopt;
  return file.substr(begin, end - begin);
}

}  // namespace vantrel::testing
