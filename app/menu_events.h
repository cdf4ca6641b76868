#pragma once
// The status item's listener: every menu click, on the main thread, one at a time.
// Long work goes to other threads (a sweep per click, the manual update check on the
// async runtime), so the loop is back at once; only "quit" waits, up to about 2 s,
// for its event.
#include "platform/shell.h"
#include "platform/shell_app.h"

namespace vantrel {

void handle_tray_event(const ShellHandle& app, TrayEvent event);
void forward_tray_event(const ShellHandle& app, TrayEvent event);

}  // namespace vantrel
