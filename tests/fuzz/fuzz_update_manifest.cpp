// Arbitrary server answers through the updater's manifest reader, and arbitrary
// texts through its version and date parsers.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "platform/linux/update_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = vantrel::read_update_manifest(text, "0.4.19");
  if (const auto* error = std::get_if<vantrel::UpdaterError>(&read)) {
    // Error texts are one line.
    if (error->text.find('\n') != std::string::npos) std::abort();
  }
  (void)vantrel::check_rfc3339(text);
  const auto version = vantrel::parse_semver(text);
  if (version) {
    const auto release = vantrel::parse_semver("1.0.0");
    // A total order: reflexive and antisymmetric.
    if (vantrel::compare_semver(*version, *version) != 0) std::abort();
    const int ab = vantrel::compare_semver(*version, *release);
    const int ba = vantrel::compare_semver(*release, *version);
    if ((ab > 0) != (ba < 0) || (ab == 0) != (ba == 0)) std::abort();
  }
  return 0;
}
