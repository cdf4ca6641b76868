/*
 * Turns one feed's failure text into a short label. A "curl exit N" text is sorted by curl's exit
 * code; then the exact text "not a manifest" and any "release:" prefix are checked; everything
 * else is "other".
 */
#include "app/feeds/fetch_errors.h"

#include <cstdint>
#include <optional>

namespace vantrel {
namespace {

// A whole signed 32-bit decimal number: an optional sign, then digits only (leading
// zeros allowed, no blanks); none when out of range.
std::optional<std::int32_t> parse_exit_code(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  // A negative number may reach 2147483648 so that -2147483648 fits; a positive one stops at
  // 2147483647.
  const std::int64_t limit = negative ? std::int64_t{1} << 31 : (std::int64_t{1} << 31) - 1;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
    if (value > limit) {
      return std::nullopt;
    }
  }
  return static_cast<std::int32_t>(negative ? -value : value);
}

}  // namespace

std::string_view classify_feed_fetch_error(std::string_view error) {
  constexpr std::string_view kCurlExit = "curl exit ";
  if (error.starts_with(kCurlExit)) {
    // For "curl exit 28" the code parsed from "28" gives "timeout". An unparsable code such as
    // "curl exit 7x", or an unlisted one such as -1, falls through to the later checks.
    if (const auto code = parse_exit_code(error.substr(kCurlExit.size()))) {
      switch (*code) {
        case 35:
        case 51:
        case 58:
        case 60:
          return "tls";
        case 22:
          return "http_error";
        case 28:
          return "timeout";
        case 5:
        case 6:
          return "dns";
        case 7:
          return "connect";
        default:
          break;
      }
    }
  }
  if (error == "not a manifest") {
    return "not_manifest";
  }
  if (error.starts_with("release:")) {
    return "bad_release";
  }
  return "other";
}

}  // namespace vantrel
