#pragma once
// Restarting the utility after an installed update.
#include "platform/shell.h"

namespace vantrel {

// Waits for running sweeps, hands the restart to a detached helper and ends the
// process with status 0. Never returns; callable from any thread.
[[noreturn]] void relaunch_app(ShellHandle app);

}  // namespace vantrel
