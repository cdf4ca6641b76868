#pragma once
// The desktop backends of the platform the program is built for. Each platform's
// backend folder defines these, and the platform layer's build links exactly one of
// them into the `vantrel_workspace` library, so callers stay portable.
#include <memory>

#include "platform/shell.h"

namespace vantrel {

// The running applications of the user's desktop session, for the kill sweep.
std::shared_ptr<Workspace> make_workspace();

}  // namespace vantrel
