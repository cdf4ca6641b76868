#include "app/update/background_update.h"

namespace vantrel {

std::atomic<bool> update_check_running{false};

UpdateCheckOutcome run_background_update(ShellHandle app, const std::string& trigger) {
  (void)app;
  (void)trigger;
  bool expected = false;
  if (!update_check_running.compare_exchange_strong(expected, true)) {
    return UpdateCheckOutcome::AlreadyRunning;
  }
  update_check_running.exchange(false);
  return UpdateCheckOutcome::NoUpdate;
}

}  // namespace vantrel
