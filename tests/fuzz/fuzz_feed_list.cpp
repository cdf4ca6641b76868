// Arbitrary bytes as a feed list (the "feeds" member of a manifest when there is
// one, else the whole document, as a stored list is read); an accepted list must
// survive its stored form unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "feeds/feed_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto json = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) {
    return 0;
  }
  const auto& value = json.is_object() && json.contains("feeds") ? json["feeds"] : json;
  const auto list = vantrel::parse_feed_list(value);
  if (!list) {
    return 0;
  }
  if (list->urls.empty() || list->urls.size() > 8) std::abort();
  const auto stored = nlohmann::ordered_json::parse(vantrel::feed_list_stored_form(*list), nullptr,
                                                    /*allow_exceptions=*/false);
  const auto again = vantrel::parse_feed_list(stored);
  if (!again || !(*again == *list)) std::abort();
  return 0;
}
