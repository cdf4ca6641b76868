#pragma once
// Values fixed when the product is built (see cmake/BuildSettings.cmake). Nothing
// here is read from the environment at run time.
#include <string_view>

namespace vantrel::settings {
extern const std::string_view capture_endpoint;
extern const std::string_view telemetry_key;
extern const std::string_view update_url_primary;
extern const std::string_view update_url_secondary;
extern const std::string_view trusted_key_1;
extern const std::string_view trusted_key_2;
extern const std::string_view feedback_url;
extern const std::string_view recommend_url;
}  // namespace vantrel::settings
