#pragma once
// The update scheduler thread and the relaunch self-test thread; setup starts one
// of the two.
#include "platform/shell.h"

namespace vantrel {

// Body of the long-lived "vtl-update-scheduler" thread.
void update_scheduler_thread(ShellHandle app);

// Body of the relaunch self-test thread (VTL_RELAUNCH_SELFTEST).
void relaunch_self_test_thread(ShellHandle app);

}  // namespace vantrel
