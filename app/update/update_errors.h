#pragma once
// Update failures turned into short labels for telemetry and short messages for the
// "check_updates" menu item, and the test that admits an offered version.
#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

// An updater error text as a category: "permission_denied", "signature_invalid",
// "network", "disk_space", "file_locked", "not_found" or "other". The text is
// lower-cased (full Unicode) before the needles are looked for.
std::string_view classify_update_error(std::string_view error);

// The message for the menu title: a fixed text per category, or for "other"
// "Failed: " and the error cut to 30 characters followed by "...".
std::string user_friendly_update_error(std::string_view error);

// True when the offered version, without its leading lower-case "v"s, is byte for
// byte the signed version; always false without a signed version.
bool version_matches(const std::optional<std::string>& signed_version,
                     std::string_view offered_version);

}  // namespace vantrel
