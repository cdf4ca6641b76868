#pragma once
// The application shell as the system logic sees it: the build-time configuration,
// the status item's menu by item id, notifications, the running applications of the
// desktop, managed state per type, posting work to the main thread, and the async
// runtime. A `ShellHandle` is cheap to copy; every thread or task owns its own copy.
// Backends live in platform/linux (the real desktop) and platform/fake (tests).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/updater.h"

namespace vantrel {

// The application's one window. It is created hidden and never shown: the shell needs
// a window to exist, the utility has no visible interface of its own.
struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // served from the embedded assets
  std::string title = "Vantrel";
  double width = 1;
  double height = 1;
  bool visible = false;
  bool decorations = false;
  bool resizable = false;
  bool maximizable = false;
  bool minimizable = false;
  bool closable = false;
  bool skip_taskbar = true;
  bool focus = true;
  bool file_drop = true;
};

// Raw pixels, RGBA, row by row from the top left.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string_view rgba;
};

// The build-time application configuration.
struct AppContext {
  std::string name = "Vantrel";
  std::string version = "0.4.19";  // the text form of the semantic version
  std::string description = "Vantrel - Cross-platform system tray application";
  std::string bundle_identifier = "com.vantrel.app";

  // Bundle and status item.
  std::vector<std::string> bundle_icons = {"icons/red-button-icon.icns",
                                           "icons/red-button-icon.ico"};
  std::string minimum_system_version = "10.13";
  std::string tray_icon = "icons/red-button-icon.png";
  bool tray_icon_as_template = false;
  bool tray_menu_on_left_click = true;
  std::optional<std::string> tray_title;  // none: the icon alone

  std::vector<WindowConfig> windows = {WindowConfig{}};

  // The shell's updater: never checks or asks by itself; the update checks drive it
  // and append their resolved endpoints after these.
  bool updater_active = true;
  bool updater_dialog = false;
  std::vector<std::string> updater_endpoints;
  std::string updater_pubkey;  // base64 of a minisign public-key file

  std::string content_security_policy = "default-src 'none'";
  std::string frontend_dist = "../dist";
  // Embedded files by their path ("/index.html").
  std::vector<std::pair<std::string, std::string_view>> assets;
  RgbaImage default_window_icon;
};

// The status item's menu. Changes are posted to the main loop and their results are
// dropped; they return at once on any thread.
class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  virtual bool has_item(std::string_view id) const = 0;
  virtual void set_title(std::string id, std::string title) = 0;
  virtual void set_selected(std::string id, bool selected) = 0;
};

// Desktop notifications: sent without waiting; a failure is dropped.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void notify(const std::string& app_name, const std::string& title,
                      const std::string& body) = 0;
};

enum class ActivationPolicy : int { Regular = 0, Accessory = 1, Prohibited = 2 };

struct RunningApplication {
  ActivationPolicy activation_policy = ActivationPolicy::Regular;
  std::int32_t pid = 0;
  // Raw bytes as the desktop reports them (not necessarily UTF-8); none when absent.
  std::optional<std::string> bundle_identifier;
  std::optional<std::string> localized_name;
};

// The running applications of the user's desktop.
class Workspace {
 public:
  virtual ~Workspace() = default;
  // In the desktop's listing order.
  virtual std::vector<RunningApplication> running_applications() = 0;
  // Asks the application of `pid` to quit. False when there is no application for
  // that process any more (nothing was asked).
  virtual bool terminate(std::int32_t pid) = 0;
};

// Runs closures on the main thread's event loop; `post` returns at once.
class MainLoop {
 public:
  virtual ~MainLoop() = default;
  virtual void post(std::function<void()> task) = 0;
};

class AsyncRuntime;

// Values kept by the shell for the life of the application, one per type.
class ManagedState {
 public:
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_.emplace(std::type_index(typeid(T)), std::move(value));  // first one stays
  }
  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

struct ShellServices {
  AppContext context;
  std::shared_ptr<TrayBackend> tray;
  std::shared_ptr<Notifier> notifier;
  std::shared_ptr<Workspace> workspace;
  std::shared_ptr<MainLoop> main_loop;
  std::shared_ptr<AsyncRuntime> runtime;
  std::shared_ptr<UpdaterBackend> updater;  // none: update checks fail with a text
  std::shared_ptr<Clock> clock;             // none: the system's clocks
  ManagedState state;
};

class TrayItem;

class ShellHandle {
 public:
  explicit ShellHandle(std::shared_ptr<ShellServices> services) : s_(std::move(services)) {}

  const AppContext& config() const { return s_->context; }
  ShellServices& services() const { return *s_; }

  // The menu item with this id; an unknown id is a fatal error.
  TrayItem tray_get_item(std::string_view id) const;

  // One notification attributed to the bundle identifier; a failure is dropped.
  void show_notification(const std::string& title, const std::string& body) const;

  Workspace& workspace() const { return *s_->workspace; }
  Clock& clock() const { return s_->clock ? *s_->clock : system_clock(); }
  void post_to_main(std::function<void()> task) const { s_->main_loop->post(std::move(task)); }

  template <class T>
  void manage(std::shared_ptr<T> value) const {
    s_->state.manage<T>(std::move(value));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return s_->state.try_get<T>();
  }

 private:
  std::shared_ptr<ShellServices> s_;
};

class TrayItem {
 public:
  TrayItem(std::shared_ptr<ShellServices> services, std::string id)
      : s_(std::move(services)), id_(std::move(id)) {}
  const std::string& id() const { return id_; }
  // Posted to the main loop; the result is dropped.
  void set_title(std::string title) const;
  void set_selected(bool selected) const;

 private:
  std::shared_ptr<ShellServices> s_;
  std::string id_;
};

}  // namespace vantrel
