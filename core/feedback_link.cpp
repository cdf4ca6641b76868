/*
 * Builds the feedback page address by appending percent-encoded query values to the configured
 * page URL.
 */
#include "core/feedback_link.h"

namespace vantrel {

std::string percent_encode(std::string_view text) {
  // Each byte is split into two nibbles. For example, a space (0x20) becomes "%20" and byte 0xE9
  // becomes "%E9".
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  // Enough for all-unreserved text; each encoded byte takes three characters, so the string may
  // grow past this.
  out.reserve(text.size());
  for (char c : text) {
    // Unsigned, so bytes above 0x7F compare and shift as 128–255 rather than as negative values.
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                            byte == '_' || byte == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += HEX[byte >> 4];
      out += HEX[byte & 0x0F];
    }
  }
  return out;
}

std::string build_feedback_url(std::string_view version, std::string_view language,
                               const std::optional<std::string>& id) {
  std::string url(FEEDBACK_PAGE_URL);
  url += "?v=";
  url += percent_encode(version);
  url += "&os=";
  url += percent_encode("macos");
  url += "&lang=";
  url += percent_encode(language);
  if (id) {
    url += "&id=";
    url += percent_encode(*id);
  }
  return url;
}

}  // namespace vantrel
