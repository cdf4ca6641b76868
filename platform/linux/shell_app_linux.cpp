// Building and running the application on a Linux desktop.
// Supports: the status item and notifications on the session bus, the GLib main
// loop, the async runtime, windows as records (the one window is hidden and never
// shown, so nothing is drawn), exit requests raised when the last window closes or
// asked for on the bus ("com.vantrel.Shell" at "/com/vantrel/Shell").
// Does not support: visible windows or web content (the embedded page is kept, not
// rendered), activation policies (there is no Dock), a status item without a session
// bus (one line on standard error, then the application runs without it).
#include "platform/console.h"
#include "platform/linux/shell_backends.h"
#include "platform/runtime.h"

namespace vantrel {
namespace {

GDBusConnection* shell_bus = nullptr;  // main thread only

std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

namespace linux_shell {
namespace {

constexpr const char* kControlXml = R"xml(<node>
  <interface name="com.vantrel.Shell">
    <method name="RequestExit"/>
    <method name="CloseWindow"><arg name="label" type="s" direction="in"/></method>
  </interface>
</node>)xml";

void on_control_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                     gpointer data) {
  auto* app = static_cast<ShellApp*>(data);
  const std::string name = method;
  // Answer first: a request that is let through ends the process before returning.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (name == "RequestExit") {
    app->request_exit();
  } else if (name == "CloseWindow") {
    const gchar* label = nullptr;
    g_variant_get(parameters, "(&s)", &label);
    app->close_window(label);
  }
}

}  // namespace

void export_shell_control(GDBusConnection* connection, ShellApp app) {
  if (connection == nullptr) return;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kControlXml, nullptr);
  static const GDBusInterfaceVTable vtable = {on_control_call, nullptr, nullptr, {}};
  auto* owned = new ShellApp(std::move(app));
  g_dbus_connection_register_object(
      connection, "/com/vantrel/Shell", node->interfaces[0], &vtable, owned,
      [](gpointer data) { delete static_cast<ShellApp*>(data); }, nullptr);
  g_dbus_node_info_unref(node);
}

}  // namespace linux_shell

Result<ShellApp> build_shell_app(ShellAppBuilder builder, AppContext context) {
  Result<GDBusConnection*> bus = linux_shell::session_bus();
  if (bus.ok()) {
    shell_bus = *bus;
  } else {
    print_stderr("⚠️ No D-Bus session bus, so the status item cannot be shown: " +
                 one_line(bus.error()));
  }
  auto main_loop = std::make_shared<linux_shell::GlibMainLoop>();
  ShellBackends backends;
  backends.main_loop = main_loop;
  backends.notifier = std::make_shared<linux_shell::DbusNotifier>(shell_bus);
  backends.runtime = std::make_shared<AsyncRuntime>();
  backends.make_tray = [main_loop](const StatusItemConfig& config, const AppContext& ctx,
                                   std::function<void(TrayEvent)> sink) {
    return std::make_shared<linux_shell::SniTray>(shell_bus, config, ctx, std::move(sink),
                                                  main_loop);
  };
  return build_shell_app_with(std::move(builder), std::move(context), std::move(backends));
}

void run_shell_app(ShellApp app, RunEventCallback callback) {
  app.set_run_event_callback(std::move(callback));
  linux_shell::export_shell_control(shell_bus, app);
  auto main_loop = std::make_shared<linux_shell::GlibMainLoop>();
  main_loop->post([app]() mutable { app.dispatch_run_event(RunEventReady{}); });
  main_loop->run();
}

}  // namespace vantrel
