#pragma once
// One unattended update check, and the flag that admits one update check at a time.
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>

#include "app/feeds/resolution.h"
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

// Claims `update_check_running`: true when this caller now holds it.
bool claim_update_check();
// Releases `update_check_running`.
void release_update_check();

// What ends the process to restart it; `relaunch_app` everywhere but in tests, whose
// stand-ins end the call by throwing.
using RelaunchFn = std::function<void(ShellHandle)>;
// The same after an installed update, given the bundle the install replaced.
using InstalledRelaunchFn = std::function<void(ShellHandle, const std::filesystem::path&)>;

// The two steps of a check that reach beyond the updater: the feed resolution and
// the relaunch. The defaults are the real ones; tests put stand-ins in their place.
struct BackgroundUpdateSteps {
  FeedsResolver resolve;
  InstalledRelaunchFn relaunch;
};

// One background check with the trigger "launch" or "periodic". After a successful
// install it relaunches the utility and does not return; the flag stays claimed.
UpdateCheckOutcome run_background_update(ShellHandle app, const std::string& trigger);
UpdateCheckOutcome run_background_update(ShellHandle app, const std::string& trigger,
                                         const BackgroundUpdateSteps& steps);

}  // namespace vantrel
