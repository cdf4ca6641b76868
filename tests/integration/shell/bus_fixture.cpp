/*
 * Fixtures for shell integration tests over D-Bus. `PrivateBus` starts a private dbus-daemon,
 * reads its address from the daemon's stdout and exports it as the session bus address, so it must
 * exist before the others connect. `MenuClient` makes synchronous calls to read and click a
 * dbusmenu layout and to read StatusNotifierItem properties. `FakeDesktop` serves notifications,
 * and optionally a status-notifier watcher, from its own thread and main context, and records
 * calls under a mutex for the test to read. `pump_until` drives the default main context while it
 * polls a condition.
 */
#include "tests/integration/shell/bus_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

// Passed to `posix_spawnp` so the daemon inherits the test's environment.
extern char** environ;

namespace vantrel::testing {

PrivateBus::PrivateBus() {
  char templ[] = "/tmp/vtl-bus-XXXXXX";
  if (mkdtemp(templ) == nullptr) std::abort();
  dir_ = templ;
  int out[2];
  // Both ends are close-on-exec. The dup2 onto fd 1 gives the child a copy without the flag, so
  // the daemon keeps only its stdout.
  if (pipe2(out, O_CLOEXEC) != 0) std::abort();
  const std::string config = std::string(VANTREL_SOURCE_DIR) + "/scripts/private-bus.conf";
  const std::string config_arg = "--config-file=" + config;
  const std::string address_arg = "--address=unix:path=" + dir_ + "/bus";
  std::vector<char*> argv = {
      const_cast<char*>("dbus-daemon"),       const_cast<char*>(config_arg.c_str()),
      const_cast<char*>(address_arg.c_str()), const_cast<char*>("--nofork"),
      const_cast<char*>("--print-address=1"), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "dbus-daemon", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end at once. A daemon that exits without printing then gives
  // end-of-file instead of a read that blocks.
  close(out[1]);
  if (rc != 0) std::abort();
  pid_ = pid;
  // Reads byte by byte up to the first newline, since `--print-address=1` writes the address as
  // one line on fd 1. An empty line means nothing was printed before the pipe closed.
  std::string line;
  char c = 0;
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  if (line.empty()) std::abort();
  address_ = line;
  // Overwrites any inherited session bus address, so code under test connects here. The destructor
  // does not put back the earlier value.
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

// SIGTERM followed by `waitpid` reaps the daemon. The socket directory is removed afterwards, and
// errors are ignored.
PrivateBus::~PrivateBus() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Returns true as soon as `done()` holds, which is checked before the first pump. It returns false
// once more than `timeout` has passed. Each round dispatches every ready source of the default
// context without blocking, then sleeps 2 ms.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Never block for long: the condition may change on another thread.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Opens a separate connection to the address exported by `PrivateBus`, as an authenticating
// message-bus client. A failure prints the error text and aborts.
GDBusConnection* new_client_connection() {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) {
    g_printerr("client connection: %s\n", error->message);
    std::abort();
  }
  return connection;
}

namespace {

// Turns one dbusmenu node (id, property dictionary, variant children) into a `MenuNode`, recursing
// into the children. Keys other than the listed ones are ignored, and absent keys leave those
// fields as `MenuNode` initializes them.
MenuNode parse_node(GVariant* node) {
  MenuNode out;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &out.id, &props, &children);
  GVariantIter iter;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  g_variant_iter_init(&iter, props);
  // `&s` borrows the key from `props`. `value` is a new reference and is released each round.
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    const std::string k = key;
    if (k == "label") out.label = g_variant_get_string(value, nullptr);
    if (k == "x-vantrel-id") out.vantrel_id = g_variant_get_string(value, nullptr);
    if (k == "type") out.type = g_variant_get_string(value, nullptr);
    if (k == "toggle-type") out.toggle_type = g_variant_get_string(value, nullptr);
    if (k == "toggle-state") out.toggle_state = g_variant_get_int32(value);
    if (k == "children-display") out.children_display = g_variant_get_string(value, nullptr);
    if (k == "enabled") out.enabled = g_variant_get_boolean(value) != FALSE;
    g_variant_unref(value);
  }
  GVariantIter child_iter;
  GVariant* child = nullptr;
  g_variant_iter_init(&child_iter, children);
  // Each child is a variant. The "v" format yields the node tuple inside it, and that tuple needs
  // its own unref.
  while (g_variant_iter_next(&child_iter, "v", &child)) {
    out.children.push_back(parse_node(child));
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return out;
}

}  // namespace

// Retries GetLayout (parent 0, unlimited depth, empty property list) every 20 ms for up to 10
// seconds, so failing calls are tried again. Each call has its own 2-second timeout, so the last
// attempt can end after the 10 seconds.
std::optional<MenuNode> MenuClient::layout() const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
        G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    if (reply != nullptr) {
      // Child 0 of the reply is the layout revision, and child 1 is the root node.
      GVariant* root = g_variant_get_child_value(reply, 1);
      MenuNode node = parse_node(root);
      g_variant_unref(root);
      g_variant_unref(reply);
      return node;
    }
    g_error_free(error);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

// A depth-first, pre-order search that returns the first match. The pointer points into `root` and
// is valid only while `root` lives.
const MenuNode* find_item(const MenuNode& root, const std::string& vantrel_id) {
  if (root.vantrel_id == vantrel_id) return &root;
  for (const MenuNode& child : root.children) {
    if (const MenuNode* found = find_item(child, vantrel_id)) return found;
  }
  return nullptr;
}

// Fetches a fresh layout on every click, so the numeric id matches the current menu. It sends
// "clicked" with int32 0 as data and timestamp 0. The result is true only when the call got a
// reply.
bool MenuClient::click(const std::string& vantrel_id) const {
  auto root = layout();
  if (!root) return false;
  const MenuNode* node = find_item(*root, vantrel_id);
  if (node == nullptr) return false;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", node->id, "clicked", g_variant_new_int32(0), 0U), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  if (reply == nullptr) {
    g_error_free(error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

// The returned value is unboxed from the reply's variant and owned by the caller, who must unref
// it. Any call error gives null.
GVariant* MenuClient::item_property(const std::string& name) const {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, service.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  if (reply == nullptr) {
    g_error_free(error);
    return nullptr;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

// ---- FakeDesktop ----

struct FakeDesktop::State {
  // Guards `notifications` and `registered`, which the desktop thread appends to while test
  // threads read them.
  mutable std::mutex mutex;
  std::vector<Notification> notifications;
  std::vector<std::string> registered;
  // The constructor creates the context and loop, the desktop thread runs them, and the destructor
  // frees them after the join.
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
};

namespace {

constexpr const char* kDesktopXml = R"xml(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
  </interface>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  </interface>
</node>)xml";

// One handler serves both interfaces. Any method other than Notify is treated as
// RegisterStatusNotifierItem, and its one string is recorded. Notify records arguments 0, 3 and 4
// and always replies with id 1.
void on_desktop_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                     gpointer data) {
  auto* state = static_cast<FakeDesktop::State*>(data);
  const std::string name = method;
  if (name == "Notify") {
    const gchar* app_name = nullptr;
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    g_variant_get_child(parameters, 0, "&s", &app_name);
    g_variant_get_child(parameters, 3, "&s", &summary);
    g_variant_get_child(parameters, 4, "&s", &body);
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->notifications.push_back({app_name, summary, body});
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1U));
  } else {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->registered.emplace_back(service);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

// The error is discarded, and a missing reply aborts the test.
void request_name(GDBusConnection* connection, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", name, 4U), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      2000, nullptr, nullptr);
  if (reply == nullptr) std::abort();
  g_variant_unref(reply);
}

}  // namespace

// The thread makes the context its default before connecting, so the connection's calls dispatch
// on this thread's loop. `ready` is set only after registration and the name requests. The
// constructor waits for it, so the lambda uses its reference to the local promise only while the
// constructor is still alive.
FakeDesktop::FakeDesktop(bool with_watcher) : state_(std::make_shared<State>()) {
  std::promise<void> ready;
  auto started = ready.get_future();
  state_->context = g_main_context_new();
  state_->loop = g_main_loop_new(state_->context, FALSE);
  thread_ = std::thread([state = state_, with_watcher, &ready] {
    g_main_context_push_thread_default(state->context);
    GDBusConnection* connection = new_client_connection();
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kDesktopXml, nullptr);
    // Static, so the table outlives the registrations that point to it.
    static const GDBusInterfaceVTable vtable = {on_desktop_call, nullptr, nullptr, {}};
    // The thread's copy of `state` keeps the user-data pointer valid while the objects are
    // registered.
    guint notifications = g_dbus_connection_register_object(
        connection, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, state.get(),
        nullptr, nullptr);
    guint watcher = 0;
    request_name(connection, "org.freedesktop.Notifications");
    if (with_watcher) {
      watcher = g_dbus_connection_register_object(connection, "/StatusNotifierWatcher",
                                                  node->interfaces[1], &vtable, state.get(),
                                                  nullptr, nullptr);
      request_name(connection, "org.kde.StatusNotifierWatcher");
    }
    g_dbus_node_info_unref(node);
    ready.set_value();
    // Blocks until the destructor's idle source quits the loop. Unregistering and closing then run
    // on this thread.
    g_main_loop_run(state->loop);
    g_dbus_connection_unregister_object(connection, notifications);
    if (watcher != 0) g_dbus_connection_unregister_object(connection, watcher);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    g_main_context_pop_thread_default(state->context);
  });
  started.wait();
}

// The join comes before the loop and context are unreffed, because the thread uses them until its
// cleanup ends.
FakeDesktop::~FakeDesktop() {
  // Through the thread's own context, so the quit cannot come before the loop runs.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      state_->loop, nullptr);
  g_source_attach(quit, state_->context);
  g_source_unref(quit);
  thread_.join();
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
}

// Returns a copy taken under the lock, so the test can read it while the desktop thread keeps
// appending.
std::vector<FakeDesktop::Notification> FakeDesktop::notifications() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->notifications;
}

std::vector<std::string> FakeDesktop::registered_items() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->registered;
}

}  // namespace vantrel::testing
