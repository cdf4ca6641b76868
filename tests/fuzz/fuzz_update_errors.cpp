// Arbitrary error texts through the update classifiers.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/feeds/fetch_errors.h"
#include "app/update/update_errors.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vantrel::classify_feed_fetch_error(text);
  (void)vantrel::classify_update_error(text);
  // Only the friendly message is checked. The classifiers only have to return without crashing.
  const std::string message = vantrel::user_friendly_update_error(text);
  // "Failed: " + 30 characters + "..." at the most, always valid UTF-8.
  if (!vantrel::is_valid_utf8(message) || vantrel::utf8_char_count(message) > 8 + 30 + 3) {
    std::abort();
  }
  // A NUL byte splits the input into a version and the text it is matched against. Inputs without
  // one skip `version_matches`.
  const std::size_t split = text.find('\0');
  if (split != std::string_view::npos) {
    (void)vantrel::version_matches(std::string(text.substr(0, split)), text.substr(split + 1));
  }
  return 0;
}
