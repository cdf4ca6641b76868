#pragma once
// Where the update machinery joins the application: the scheduler thread started by
// setup, the relaunch self-test, and the manual check the menu starts. The updater
// itself (feeds, download, install, relaunch) is not part of this build yet; these
// entries do only what keeps the rest of the application honest meanwhile.
#include <atomic>
#include <string>

#include "platform/shell.h"

namespace vantrel {

// Admits one update check at a time, from the menu or the scheduler.
extern std::atomic<bool> update_check_running;

// Body of the long-lived "vtl-update-scheduler" thread. Until the updater exists it
// makes no checks and ends.
void update_scheduler_thread(ShellHandle app);

// Body of the relaunch self-test thread (VTL_RELAUNCH_SELFTEST). Until the relaunch
// exists it does nothing.
void relaunch_self_test_thread(ShellHandle app);

// The manual check started from the menu, which claimed `running` before. Until the
// updater exists it checks nothing: it titles "check_updates" back to its label and
// releases `running`.
void run_manual_update_check(ShellHandle app, std::string version, std::atomic<bool>& running);

}  // namespace vantrel
