/*
 * Refuses every exit request; every other run event passes without effect.
 */
#include "app/run_events.h"

namespace vantrel {

void handle_run_event(const ShellHandle& /*app*/, RunEvent event) {
  if (auto* exit_request = std::get_if<RunEventExitRequested>(&event)) {
    exit_request->reply.prevent_exit();
  }
}

}  // namespace vantrel
