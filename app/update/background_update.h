#pragma once
// One unattended update check, and the flag that admits one update check at a time.
#include <atomic>
#include <string>

#include "platform/shell.h"

namespace vantrel {

enum class UpdateCheckOutcome : int {
  NoUpdate = 0,
  CheckFailed = 1,
  InstallFailed = 2,
  AlreadyRunning = 3
};

// True while an update check, background or manual, runs. Claimed by
// compare-and-swap, released by exchange.
extern std::atomic<bool> update_check_running;

// One background check with the trigger "launch" or "periodic". After a successful
// install it relaunches the utility and does not return.
UpdateCheckOutcome run_background_update(ShellHandle app, const std::string& trigger);

}  // namespace vantrel
