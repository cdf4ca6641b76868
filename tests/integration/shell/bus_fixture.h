#pragma once
// What the shell's integration tests need around the real backends: a private
// session bus started for the test binary, a pump for the main context, a client
// that reads the status item and its menu the way a desktop does, and a fake
// desktop (a notification server and a StatusNotifierWatcher) that records calls.
#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::testing {

// A dbus-daemon of our own; the environment's DBUS_SESSION_BUS_ADDRESS points at it
// while it runs. GLib keeps its session connection for the life of the process, so
// a test binary starts one bus (see `BusEnvironment`) and stops it by its pid.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  const std::string& address() const { return address_; }

 private:
  std::string dir_;
  std::string address_;
  int pid_ = -1;
};

// Iterates the default main context until `done` holds or `timeout` passes; false on
// timeout.
bool pump_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Runs `body` on a thread of its own while the main context keeps running on this
// one (a client blocking on a call would otherwise wait for itself).
template <class F>
auto on_client_thread(F body) -> decltype(body()) {
  auto result = std::async(std::launch::async, std::move(body));
  bool finished = pump_until(
      [&] { return result.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; },
      std::chrono::seconds(20));
  if (!finished) std::abort();  // a hung client would hang the test forever
  return result.get();
}

// A separate connection to the private bus, as another program would have.
GDBusConnection* new_client_connection();

// One node of a dbusmenu layout, with the properties tests look at.
struct MenuNode {
  std::int32_t id = 0;
  std::string label;
  std::string vantrel_id;
  std::string type;
  std::string toggle_type;
  std::optional<std::int32_t> toggle_state;
  std::string children_display;
  bool enabled = true;
  std::vector<MenuNode> children;
};

struct MenuClient {
  GDBusConnection* connection;
  std::string service;

  // Retries until the menu is exported (the server registers it once the loop runs).
  std::optional<MenuNode> layout() const;
  // Sends a "clicked" event to the item whose "x-vantrel-id" is `vantrel_id`.
  bool click(const std::string& vantrel_id) const;
  GVariant* item_property(const std::string& name) const;  // of /StatusNotifierItem
};

const MenuNode* find_item(const MenuNode& root, const std::string& vantrel_id);

// Owns org.freedesktop.Notifications and, when asked, org.kde.StatusNotifierWatcher
// on a connection and a thread of its own, and records what it is sent.
class FakeDesktop {
 public:
  struct Notification {
    std::string app_name;
    std::string summary;
    std::string body;
  };
  explicit FakeDesktop(bool with_watcher);
  ~FakeDesktop();
  FakeDesktop(const FakeDesktop&) = delete;
  FakeDesktop& operator=(const FakeDesktop&) = delete;

  std::vector<Notification> notifications() const;
  std::vector<std::string> registered_items() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace vantrel::testing
