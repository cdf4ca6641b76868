#pragma once
// The desktop shell's Linux backends: the GLib main loop, the status item
// (StatusNotifierItem + dbusmenu on the session bus) and notifications
// (org.freedesktop.Notifications). Included by the shell's own sources and by the
// tests of these backends; the system logic sees only platform/shell.h.
#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/result.h"
#include "platform/shell.h"
#include "platform/shell_app.h"

namespace vantrel::linux_shell {

// The session bus, shared by everything in the process. A closed bus does not end
// the process. An error when there is no session bus.
Result<GDBusConnection*> session_bus();

// Posts closures to the default GLib main context: an idle source at the default
// priority, so posted work runs in order with D-Bus traffic, also when it was posted
// before the loop started.
class GlibMainLoop : public MainLoop {
 public:
  void post(std::function<void()> task) override;
  // Runs the default context's loop on the calling (main) thread; never returns.
  [[noreturn]] void run();
};

// The status item. Without a connection the menu is kept in memory only (titles and
// check marks still change, nothing is shown).
class SniTray : public TrayBackend {
 public:
  SniTray(GDBusConnection* connection, const StatusItemConfig& config, const AppContext& context,
          std::function<void(TrayEvent)> sink, std::shared_ptr<MainLoop> main_loop);
  ~SniTray() override;
  SniTray(const SniTray&) = delete;
  SniTray& operator=(const SniTray&) = delete;

  bool has_item(std::string_view id) const override;
  void set_title(std::string id, std::string title) override;
  void set_selected(std::string id, bool selected) override;

  // "org.kde.StatusNotifierItem-<pid>-<n>"; empty without a connection.
  std::string bus_name() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::shared_ptr<MainLoop> main_loop_;
};

// Notifications: one asynchronous Notify call per notification, never starting a
// notification server that is not running; the answer, or its absence, is dropped.
class DbusNotifier : public Notifier {
 public:
  explicit DbusNotifier(GDBusConnection* connection);
  ~DbusNotifier() override;
  DbusNotifier(const DbusNotifier&) = delete;
  DbusNotifier& operator=(const DbusNotifier&) = delete;

  void notify(const std::string& app_name, const std::string& title,
              const std::string& body) override;

 private:
  GDBusConnection* connection_;
};

// Exports the shell's own control object ("/com/vantrel/Shell", interface
// "com.vantrel.Shell"): "RequestExit" raises an exit request, "CloseWindow" closes a
// window by label. Main thread only; the application must outlive the export.
void export_shell_control(GDBusConnection* connection, ShellApp app);

}  // namespace vantrel::linux_shell
