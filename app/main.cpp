// Vantrel's entry: builds the configuration, starts telemetry, takes the
// single-instance lock, builds the menu and the application, and hands the main
// thread to the event loop for good. Command-line arguments are not read.
//
// Later parts of start-up join here through their headers, when they exist:
//   app/instance_lock.h   acquire_instance_lock(bundle_identifier)
//   app/autostart_plugin.h  autostart_plugin() -> PluginHooks (registers the
//                         AutostartManager of app/autostart.h in managed state)
//   app/setup.h           setup_app(const ShellHandle&) -> Result<void>
//   app/menu_events.h     forward_tray_event(const ShellHandle&, TrayEvent)
// Telemetry and the desktop's running applications join when their libraries are
// part of the build (VANTREL_HAVE_TELEMETRY, VANTREL_HAVE_X11_WORKSPACE).
#include <string>
#include <utility>

#include "app/app_context.h"
#include "app/run_events.h"
#include "app/tray_menu.h"
#include "localisation/i18n.h"
#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/shell_app.h"

#if VANTREL_HAVE_TELEMETRY
#include "telemetry/telemetry.h"
#endif
#if VANTREL_HAVE_X11_WORKSPACE
#include "platform/linux/x11_workspace.h"
#endif
#if __has_include("app/instance_lock.h")
#include "app/instance_lock.h"
#define VANTREL_HAVE_INSTANCE_LOCK 1
#endif
#if __has_include("app/autostart_plugin.h")
#include "app/autostart_plugin.h"
#define VANTREL_HAVE_AUTOSTART_PLUGIN 1
#endif
#if __has_include("app/setup.h")
#include "app/setup.h"
#define VANTREL_HAVE_SETUP 1
#endif
#if __has_include("app/menu_events.h")
#include "app/menu_events.h"
#define VANTREL_HAVE_MENU_EVENTS 1
#endif

int main() {
  using namespace vantrel;

  AppContext context = make_app_context();

#if VANTREL_HAVE_TELEMETRY
  init_telemetry(context.bundle_identifier, context.version);
#endif

#if VANTREL_HAVE_INSTANCE_LOCK
  acquire_instance_lock(context.bundle_identifier);
#endif

  print_stdout("🚀 Starting Vantrel...");
  print_stdout("🌍 Language: " + current_language());

  StatusItemConfig status_item;
  status_item.menu = build_tray_menu();
  status_item.tooltip = context.name;

  ShellAppBuilder builder;
  builder.status_item(std::move(status_item));
#if VANTREL_HAVE_X11_WORKSPACE
  builder.workspace(std::make_shared<X11Workspace>());
#endif
  // The lock taken above is the guard; the plugin has nothing to do on this platform.
  builder.register_plugin("single-instance", PluginHooks{});
#if VANTREL_HAVE_AUTOSTART_PLUGIN
  builder.register_plugin("autostart", autostart_plugin());
#endif
#if VANTREL_HAVE_SETUP
  builder.setup(setup_app);
#endif
#if VANTREL_HAVE_MENU_EVENTS
  builder.on_tray_event(forward_tray_event);
#endif

  Result<ShellApp> app = build_shell_app(std::move(builder), std::move(context));
  if (!app) panic("error while building the application: " + app.error());

  print_stdout("✅ Vantrel started successfully!");
  print_stdout("📱 Look for the red button icon in your system tray");
  print_stdout("💡 Click (or right-click) the icon to access the menu");

  run_shell_app(std::move(app).value(), handle_run_event);
}
