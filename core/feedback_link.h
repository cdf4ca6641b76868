#pragma once
// The address of the feedback page with the running version, the platform, the
// language and (when the install id is persistent) that id as query parameters.
#include <optional>
#include <string>
#include <string_view>

#include "platform/build_settings.h"

namespace vantrel {

// Inserted as it is, without encoding; it carries no query of its own.
inline const std::string_view& FEEDBACK_PAGE_URL = settings::feedback_url;

// FEEDBACK_PAGE_URL?v=..&os=macos&lang=..[&id=..]; "&id=" also for an empty id.
std::string build_feedback_url(std::string_view version, std::string_view language,
                               const std::optional<std::string>& id);

// Bytes outside A-Z a-z 0-9 - . _ ~ become %XX with upper-case hexadecimal digits.
std::string percent_encode(std::string_view text);

}  // namespace vantrel
