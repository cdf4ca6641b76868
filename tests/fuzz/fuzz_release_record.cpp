// Arbitrary manifest bytes through the JSON reader and the release-record checks.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "feeds/release.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto manifest = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (manifest.is_discarded()) {
    return 0;
  }
  const auto record = vantrel::parse_release_record(manifest);
  if (!record) {
    if (!record.error().starts_with("release: ")) std::abort();
    return 0;
  }
  // What passes must keep the promises the callers rely on.
  if (!vantrel::is_release_version(record->version)) std::abort();
  if (record->files.empty() || record->files.size() > 64) std::abort();
  if (!std::is_sorted(record->files.begin(), record->files.end(),
                      [](const vantrel::ReleaseFile& a, const vantrel::ReleaseFile& b) {
                        return a.name != b.name ? a.name < b.name : a.sha256 < b.sha256;
                      })) {
    std::abort();
  }
  return 0;
}
