#pragma once
// The "autostart" plugin: while the application is built it registers the
// start-at-login manager for the running executable in the shell's managed state.
#include "platform/shell_app.h"

namespace vantrel {

// Fails the build when the executable's path cannot be found or resolved.
PluginHooks autostart_plugin();

}  // namespace vantrel
