#pragma once
// Building and running the application: the status item's menu, plugins, the setup
// hook, the menu listener and the run-event callback. The application is built once
// on the main thread; from then on every callback here runs on the main thread, one
// at a time, inside the event loop.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/result.h"
#include "platform/shell.h"

namespace vantrel {

// ---- The status item's menu, as a description handed to the shell ----

// An item: enabled and unchecked when made; any item can show a check mark.
struct MenuItem {
  std::string id;
  std::string title;
  bool enabled = true;
  bool checked = false;
};
struct MenuSeparator {};
// A submenu has no id; nothing changes it after the build.
struct Submenu {
  std::string title;
  std::vector<MenuItem> items;
};
using MenuEntry = std::variant<MenuItem, MenuSeparator, Submenu>;
using Menu = std::vector<MenuEntry>;

MenuItem menu_item_new(std::string id, std::string title);

struct StatusItemConfig {
  std::string id = "main";  // the status item's own id
  Menu menu;
  std::string tooltip;
};

// ---- Events ----

// One event of the status item. A click on a menu item carries that item's id; a
// click on the icon itself carries none.
struct TrayEvent {
  std::string tray_id;
  std::optional<std::string> item_id;
};

// The reply handle of an exit request; asked once by the callback.
class ExitRequestReply {
 public:
  ExitRequestReply() : prevented_(std::make_shared<bool>(false)) {}
  // Tells the shell to keep the loop running.
  void prevent_exit() const { *prevented_ = true; }
  bool exit_prevented() const { return *prevented_; }

 private:
  std::shared_ptr<bool> prevented_;
};

struct RunEventReady {};
// The shell asks to end the process (for instance when its last window has closed).
// Left alone, the shell exits with `code` (0 when none) after the callback returns.
struct RunEventExitRequested {
  std::optional<int> code;
  ExitRequestReply reply;
};
struct RunEventWindowDestroyed {
  std::string label;
};
using RunEvent = std::variant<RunEventReady, RunEventExitRequested, RunEventWindowDestroyed>;

using SetupHook = std::function<Result<void>(const ShellHandle&)>;
using TrayListener = std::function<void(const ShellHandle&, TrayEvent)>;
using RunEventCallback = std::function<void(const ShellHandle&, RunEvent)>;

// A plugin's hooks; either may be empty. `setup` runs while the application is being
// built, in the order of registration and before the setup hook; an error fails the
// build. `on_run_event` sees every run event before the application's callback.
struct PluginHooks {
  std::function<Result<void>(const ShellHandle&)> setup;
  std::function<void(const ShellHandle&, const RunEvent&)> on_run_event;
};

class ShellAppBuilder {
 public:
  ShellAppBuilder& status_item(StatusItemConfig config);
  ShellAppBuilder& register_plugin(std::string name, PluginHooks hooks);
  ShellAppBuilder& setup(SetupHook hook);
  ShellAppBuilder& on_tray_event(TrayListener listener);
  // The desktop's running applications; without one the application sees none.
  ShellAppBuilder& workspace(std::shared_ptr<Workspace> backend);
  // The self-updater; without one every update check fails with a text.
  ShellAppBuilder& updater(std::shared_ptr<UpdaterBackend> backend);

  struct Plugin {
    std::string name;
    PluginHooks hooks;
  };
  std::optional<StatusItemConfig> status_item_config;
  std::vector<Plugin> plugins;
  SetupHook setup_hook;
  TrayListener tray_listener;
  std::shared_ptr<Workspace> workspace_backend;
  std::shared_ptr<UpdaterBackend> updater_backend;
};

// The backends an application is built from. `make_tray` receives the sink through
// which the tray hands menu clicks back to the application on the main thread.
struct ShellBackends {
  std::function<std::shared_ptr<TrayBackend>(const StatusItemConfig&, const AppContext&,
                                             std::function<void(TrayEvent)> sink)>
      make_tray;
  std::shared_ptr<Notifier> notifier;
  std::shared_ptr<Workspace> workspace;
  std::shared_ptr<MainLoop> main_loop;
  std::shared_ptr<AsyncRuntime> runtime;
};

class ShellApp {
 public:
  ShellHandle handle() const { return ShellHandle(services_); }
  const std::vector<std::string>& open_windows() const { return state_->windows; }

  // Offers one run event to the plugins and the callback. Main thread only.
  void dispatch_run_event(RunEvent event);
  // Raises an exit request (main thread only). Returns true when the exit was
  // prevented; otherwise the process has ended before this returns (through
  // `exit_handler`).
  bool request_exit(std::optional<int> code = std::nullopt);
  // Closes a window; closing the last one raises an exit request. Main thread only.
  void close_window(const std::string& label);

  void set_run_event_callback(RunEventCallback callback) {
    state_->run_event_callback = std::move(callback);
  }
  // What an exit that nobody prevented does; `exit_process` unless replaced (tests).
  void set_exit_handler(std::function<void(int)> handler) {
    state_->exit_handler = std::move(handler);
  }

  struct State {
    std::vector<ShellAppBuilder::Plugin> plugins;
    TrayListener tray_listener;
    RunEventCallback run_event_callback;
    std::vector<std::string> windows;
    std::function<void(int)> exit_handler;
  };

  ShellApp(std::shared_ptr<ShellServices> services, std::shared_ptr<State> state)
      : services_(std::move(services)), state_(std::move(state)) {}

 private:
  std::shared_ptr<ShellServices> services_;
  std::shared_ptr<State> state_;
};

// Builds the application from the given backends: the status item with its menu, the
// windows of the configuration, the plugins' setup in registration order, then the
// setup hook once. An error of a plugin or of the setup hook is returned.
Result<ShellApp> build_shell_app_with(ShellAppBuilder builder, AppContext context,
                                      ShellBackends backends);

// The desktop's backends (platform/linux): the status item on the session bus,
// notifications, the GLib main loop and the async runtime. Without a session bus the
// status item cannot be shown: one line goes to standard error and the application
// runs without it.
Result<ShellApp> build_shell_app(ShellAppBuilder builder, AppContext context);

// Runs the main thread's event loop; never returns. Every run event is offered to
// `callback`; the process ends through `exit_process` elsewhere, a fatal error, or an
// exit request that the callback lets through.
[[noreturn]] void run_shell_app(ShellApp app, RunEventCallback callback);

}  // namespace vantrel
