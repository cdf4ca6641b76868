#pragma once
// The update check the user starts from the menu.
#include <atomic>
#include <string>

#include "platform/shell.h"

namespace vantrel {

// The manual check started from the menu, which claimed `running` before; runs on
// the async runtime and releases `running` at the end of every path but a relaunch.
void run_manual_update_check(ShellHandle app, std::string version, std::atomic<bool>& running);

}  // namespace vantrel
