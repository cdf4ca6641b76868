// Vantrel's entry: builds the configuration, starts telemetry, takes the
// single-instance lock, builds the menu and the application, and hands the main
// thread to the event loop for good. Command-line arguments are not read; they are
// kept for a restart in place, which starts the utility with the same ones.
#include <csignal>
#include <memory>
#include <string>
#include <utility>

#include "app/app_context.h"
#include "app/autostart_plugin.h"
#include "app/instance_lock.h"
#include "app/menu_events.h"
#include "app/run_events.h"
#include "app/setup.h"
#include "app/tray_menu.h"
#include "localisation/i18n.h"
#include "platform/console.h"
#include "platform/desktop.h"
#include "platform/fatal.h"
#include "platform/http.h"
#include "platform/restart.h"
#include "platform/shell_app.h"
#include "platform/updater.h"
#include "telemetry/telemetry.h"

int main(int argc, char** argv) {
  using namespace vantrel;
  record_startup_args(argc, argv);
  // Before anything can send an event: this process's requests run the helper of its
  // own version for good, whatever an update or a move later does to the bundle.
  open_fetch_helper();
  // A console whose reader has gone must not end the utility: a write then fails
  // with EPIPE, which the console drops. Children get the default back.
  std::signal(SIGPIPE, SIG_IGN);

  AppContext context = make_app_context();

  init_telemetry(context.bundle_identifier, context.version);

  acquire_instance_lock(context.bundle_identifier);

  print_stdout("🚀 Starting Vantrel...");
  print_stdout("🌍 Language: " + current_language());

  StatusItemConfig status_item;
  status_item.menu = build_tray_menu();
  status_item.tooltip = context.name;

  ShellAppBuilder builder;
  builder.status_item(std::move(status_item));
  builder.workspace(make_workspace());
  builder.updater(make_updater_backend());
  // The lock taken above is the guard; the plugin has nothing to do on this platform.
  builder.register_plugin("single-instance", PluginHooks{});
  builder.register_plugin("autostart", autostart_plugin());
  builder.setup(setup_app);
  builder.on_tray_event(forward_tray_event);

  Result<ShellApp> app = build_shell_app(std::move(builder), std::move(context));
  if (!app) panic("error while building the application: " + app.error());

  print_stdout("✅ Vantrel started successfully!");
  print_stdout("📱 Look for the red button icon in your system tray");
  print_stdout("💡 Click (or right-click) the icon to access the menu");

  run_shell_app(std::move(app).value(), handle_run_event);
}
