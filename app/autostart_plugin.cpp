#include "app/autostart_plugin.h"

#include <memory>

#include "app/login_autostart.h"

namespace vantrel {

PluginHooks autostart_plugin() {
  PluginHooks hooks;
  hooks.setup = [](const ShellHandle& app) -> Result<void> {
    auto path = canonical_executable_path();
    if (!path) return Error{"autostart: " + path.error()};
    auto manager = std::make_shared<LoginAutostart>(
        LaunchAgentAutostart(app.config().name, std::move(*path)),
        make_session_autostart(app.config().name, app.config().bundle_identifier));
    // Side work: a record that cannot be brought in line now is tried again next start.
    (void)manager->align_session_record();
    app.manage<AutostartManager>(std::move(manager));
    return {};
  };
  return hooks;
}

}  // namespace vantrel
