#include "app/update/update_errors.h"

#include <array>

#include "app/update/lowercase.h"
#include "platform/text.h"

namespace vantrel {
namespace {

struct NeedleGroup {
  std::array<std::string_view, 4> needles;
  std::string_view category;
};

// Checked in this order; the first group with a hit wins. Our updater's downloads go
// through the fetch helper, and it words their failures "curl: <libcurl's error
// text>", so "curl" names the HTTP library in the network group.
constexpr std::array<NeedleGroup, 6> kUpdateErrorGroups{{
    {{"permission", "denied", "eacces"}, "permission_denied"},
    {{"signature", "verify", "minisign"}, "signature_invalid"},
    {{"network", "fetch", "curl", "connection"}, "network"},
    {{"disk", "space", "enospc"}, "disk_space"},
    {{"locked", "in use", "ebusy"}, "file_locked"},
    {{"not found", "enoent"}, "not_found"},
}};

constexpr std::size_t kShownChars = 30;

}  // namespace

std::string_view classify_update_error(std::string_view error) {
  const std::string lower = unicode_lowercase(error);
  for (const auto& group : kUpdateErrorGroups) {
    for (const std::string_view needle : group.needles) {
      if (!needle.empty() && lower.find(needle) != std::string::npos) {
        return group.category;
      }
    }
  }
  return "other";
}

std::string user_friendly_update_error(std::string_view error) {
  const std::string_view category = classify_update_error(error);
  if (category == "network") return "Network error";
  if (category == "not_found") return "Update file not found";
  if (category == "disk_space") return "Insufficient disk space";
  if (category == "file_locked") return "File locked - close other instances";
  if (category == "permission_denied") return "Permission denied";
  if (category == "signature_invalid") return "Signature verification failed";
  // Error texts from outside may hold broken UTF-8; it is shown as U+FFFD so the cut
  // below counts whole characters.
  const std::string shown = utf8_lossy(error);
  if (utf8_char_count(shown) <= kShownChars) {
    return "Failed: " + shown;
  }
  return "Failed: " + std::string(utf8_prefix_chars(shown, kShownChars)) + "...";
}

bool version_matches(const std::optional<std::string>& signed_version,
                     std::string_view offered_version) {
  if (!signed_version) {
    return false;
  }
  while (offered_version.starts_with('v')) {
    offered_version.remove_prefix(1);
  }
  return offered_version == *signed_version;
}

}  // namespace vantrel
