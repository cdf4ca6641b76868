#include "app/autostart_plugin.h"

#include <memory>

#include "app/launch_agent.h"

namespace vantrel {

PluginHooks autostart_plugin() {
  PluginHooks hooks;
  hooks.setup = [](const ShellHandle& app) -> Result<void> {
    auto path = canonical_executable_path();
    if (!path) return Error{"autostart: " + path.error()};
    std::shared_ptr<AutostartManager> manager =
        std::make_shared<LaunchAgentAutostart>(app.config().name, std::move(*path));
    app.manage<AutostartManager>(std::move(manager));
    return {};
  };
  return hooks;
}

}  // namespace vantrel
