#pragma once
// The build-time application configuration as start-up builds it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.h"

namespace vantrel {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // without the '-'
  std::string build;        // without the '+'
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]" with no leading zeros in the numbers; none when
// the text is not a semantic version.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// An absolute "http" or "https" URL with a host; none otherwise.
struct ParsedUrl {
  std::string scheme;
  std::string host;
  std::string path;
};
std::optional<ParsedUrl> parse_url(std::string_view text);

// The configuration of this build, with the compiled-in page, window icon, update
// endpoint and key. A constant that does not parse is a fatal error.
AppContext make_app_context();

}  // namespace vantrel
