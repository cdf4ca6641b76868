#pragma once
// The run-event callback: the utility lives on as a status-bar agent, so every exit
// request of the shell is refused. The process ends only through `exit_process`
// (quit, a second instance, a relaunch) or a fatal error.
#include "platform/shell.h"
#include "platform/shell_app.h"

namespace vantrel {

void handle_run_event(const ShellHandle& app, RunEvent event);

}  // namespace vantrel
