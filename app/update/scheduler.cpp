#include "app/update/scheduler.h"

namespace vantrel {

void update_scheduler_thread(ShellHandle app) { (void)app; }

void relaunch_self_test_thread(ShellHandle app) { (void)app; }

}  // namespace vantrel
