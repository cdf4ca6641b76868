/*
 * Splits an absolute http or https URL into scheme, host and path, with a path of "/" when none is
 * written.
 */
#include "platform/url.h"

namespace vantrel {

std::optional<ParsedUrl> parse_url(std::string_view text) {
  std::size_t colon = text.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  ParsedUrl url;
  url.scheme = std::string(text.substr(0, colon));
  if (url.scheme != "https" && url.scheme != "http") return std::nullopt;
  std::string_view rest = text.substr(colon + 3);
  std::size_t slash = rest.find('/');
  url.host = std::string(rest.substr(0, slash));
  url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (url.host.empty()) return std::nullopt;
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  return url;
}

}  // namespace vantrel
