#pragma once
// Why one feed could not be used, as a short label for the outage events.
#include <string_view>

namespace vantrel {

// One feed's failure text as a class: "tls", "http_error", "timeout", "dns",
// "connect", "not_manifest", "bad_release" or "other". Case-sensitive.
std::string_view classify_feed_fetch_error(std::string_view error);

}  // namespace vantrel
