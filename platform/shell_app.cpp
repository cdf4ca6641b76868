/*
 * Implements the builder's chainable setters, run-event dispatch, exit requests, window closing
 * and the assembly of a ShellApp. The builder only stores what it is given; build_shell_app_with
 * moves plugins, the tray listener and window labels into a shared State, moves backends, tray and
 * context into shared ShellServices, then runs plugin setups and the setup hook through a handle
 * on those services. A run event reaches each plugin's on_run_event in registration order, then
 * the run-event callback. Closing the last window raises an exit request that this chain may
 * prevent.
 */
#include "platform/shell_app.h"

#include <algorithm>
#include <cstdlib>

#include "platform/exit.h"

namespace vantrel {

MenuItem menu_item_new(std::string id, std::string title) {
  // The braced values follow MenuItem's field order: id, title, enabled, checked.
  return MenuItem{std::move(id), std::move(title), true, false};
}

// Each setter replaces any earlier value, except register_plugin, which appends; all return the
// builder so calls chain.
ShellAppBuilder& ShellAppBuilder::status_item(StatusItemConfig config) {
  status_item_config = std::move(config);
  return *this;
}

ShellAppBuilder& ShellAppBuilder::register_plugin(std::string name, PluginHooks hooks) {
  plugins.push_back(Plugin{std::move(name), std::move(hooks)});
  return *this;
}

ShellAppBuilder& ShellAppBuilder::setup(SetupHook hook) {
  setup_hook = std::move(hook);
  return *this;
}

ShellAppBuilder& ShellAppBuilder::on_tray_event(TrayListener listener) {
  tray_listener = std::move(listener);
  return *this;
}

ShellAppBuilder& ShellAppBuilder::updater(std::shared_ptr<UpdaterBackend> backend) {
  updater_backend = std::move(backend);
  return *this;
}

ShellAppBuilder& ShellAppBuilder::workspace(std::shared_ptr<Workspace> backend) {
  workspace_backend = std::move(backend);
  return *this;
}

namespace {

// What the application sees when no desktop backend was given.
class NoWorkspace : public Workspace {
 public:
  // Lists nothing and refuses every termination.
  std::vector<RunningApplication> running_applications() override { return {}; }
  bool terminate(std::int32_t) override { return false; }
};

}  // namespace

void ShellApp::dispatch_run_event(RunEvent event) {
  // One handle serves the whole dispatch, shared by plugins and the callback.
  ShellHandle app = handle();
  for (const auto& plugin : state_->plugins) {
    if (plugin.hooks.on_run_event) plugin.hooks.on_run_event(app, event);
  }
  // Plugins see the event by const reference first; only the callback receives it moved, so it
  // must come last.
  if (state_->run_event_callback) state_->run_event_callback(app, std::move(event));
}

bool ShellApp::request_exit(std::optional<int> code) {
  // The reply holds its flag in a shared_ptr, so prevent_exit on the copy carried by the event is
  // seen here after dispatch.
  ExitRequestReply reply;
  dispatch_run_event(RunEventExitRequested{code, reply});
  if (reply.exit_prevented()) return true;
  // No code means status 0.
  int status = code.value_or(0);
  if (state_->exit_handler) {
    // Control reaches return false only when the handler returns, as a test handler may.
    state_->exit_handler(status);
  } else {
    exit_process(status);
  }
  return false;
}

void ShellApp::close_window(const std::string& label) {
  auto& windows = state_->windows;
  auto it = std::find(windows.begin(), windows.end(), label);
  // An unknown or already closed label is ignored: no event and no exit request.
  if (it == windows.end()) return;
  windows.erase(it);
  // The label is erased first, so handlers already see it missing from open_windows; the exit
  // request follows only when the list became empty.
  dispatch_run_event(RunEventWindowDestroyed{label});
  if (windows.empty()) request_exit();
}

Result<ShellApp> build_shell_app_with(ShellAppBuilder builder, AppContext context,
                                      ShellBackends backends) {
  auto state = std::make_shared<ShellApp::State>();
  state->plugins = std::move(builder.plugins);
  state->tray_listener = std::move(builder.tray_listener);
  // Only labels are kept; the window configs stay in the context.
  for (const WindowConfig& window : context.windows) state->windows.push_back(window.label);

  auto services = std::make_shared<ShellServices>();
  services->notifier = std::move(backends.notifier);
  // A workspace given to the builder takes precedence over the backends' one.
  services->workspace = builder.workspace_backend ? std::move(builder.workspace_backend)
                                                  : std::move(backends.workspace);
  // After this the services' workspace is never null.
  if (!services->workspace) services->workspace = std::make_shared<NoWorkspace>();
  services->main_loop = std::move(backends.main_loop);
  services->runtime = std::move(backends.runtime);
  services->updater = std::move(builder.updater_backend);

  if (builder.status_item_config) {
    // Asking for a status item without a tray factory fails the build rather than running without
    // it.
    if (!backends.make_tray) return Error{"no status item backend"};
    // The tray outlives neither the services nor the state; a weak reference keeps
    // the services from owning themselves through the tray.
    std::weak_ptr<ShellServices> weak_services = services;
    std::weak_ptr<ShellApp::State> weak_state = state;
    // Both references are locked on each event; once either is gone, or with no tray listener, the
    // event is dropped.
    auto sink = [weak_services, weak_state](TrayEvent event) {
      auto s = weak_services.lock();
      auto st = weak_state.lock();
      if (!s || !st || !st->tray_listener) return;
      st->tray_listener(ShellHandle(s), std::move(event));
    };
    services->tray = backends.make_tray(*builder.status_item_config, context, std::move(sink));
    if (!services->tray) return Error{"the status item could not be created"};
  }
  // The context moves into the services only after make_tray has read it.
  services->context = std::move(context);

  ShellApp app(services, state);
  ShellHandle handle = app.handle();
  // The first failing setup ends the build, so later plugins and the setup hook never run.
  for (const auto& plugin : state->plugins) {
    if (!plugin.hooks.setup) continue;
    Result<void> r = plugin.hooks.setup(handle);
    // A plugin named x failing with boom yields: plugin "x": boom.
    if (!r) return Error{"plugin \"" + plugin.name + "\": " + r.error()};
  }
  if (builder.setup_hook) {
    Result<void> r = builder.setup_hook(handle);
    if (!r) return Error{"setup: " + r.error()};
  }
  return app;
}

}  // namespace vantrel
