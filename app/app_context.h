#pragma once
// The build-time application configuration as start-up builds it.
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.h"

namespace vantrel {

// The configuration of this build, with the compiled-in page, window icon, update
// endpoint and key. A constant that does not parse is a fatal error.
AppContext make_app_context();

}  // namespace vantrel
