#pragma once
// Absolute web addresses as the configuration and the update feeds write them.
#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

// An absolute "http" or "https" URL with a host; none otherwise.
struct ParsedUrl {
  std::string scheme;
  std::string host;
  std::string path;
};
std::optional<ParsedUrl> parse_url(std::string_view text);

}  // namespace vantrel
