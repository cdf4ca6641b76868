#pragma once
// The update check the user starts from the menu.
#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "app/feeds/resolution.h"
#include "platform/shell.h"

namespace vantrel {

// The manual check started from the menu, which claimed `running` before; runs on
// the async runtime and releases `running` at the end of every path but a relaunch.
void run_manual_update_check(ShellHandle app, std::string version, std::atomic<bool>& running);

// The same check with the feed resolution given by the caller (tests choose the
// signed version this way).
void run_manual_update_check(ShellHandle app, std::string version, std::atomic<bool>& running,
                             const FeedsResolver& resolve);

// The message for the menu title after a failed updater check: case-sensitive
// substring tests on the error text, the first that holds wins.
std::string_view check_error_message(std::string_view error);

}  // namespace vantrel
