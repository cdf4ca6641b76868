// The status item, its menu and notifications on a private session bus, read and
// clicked the way a desktop does.
#include <gtest/gtest.h>

#include "app/app_context.h"
#include "app/tray_menu.h"
#include "localisation/i18n.h"
#include "platform/linux/shell_backends.h"
#include "platform/thread.h"
#include "tests/integration/shell/bus_fixture.h"

namespace vantrel {
namespace {

using testing::FakeDesktop;
using testing::MenuClient;
using testing::MenuNode;
using testing::on_client_thread;
using testing::pump_until;

// Starts one private bus before the first test and stops it after the last, so every test in the
// binary talks to that bus through GLib's single session connection.
class BusEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { bus_ = std::make_unique<testing::PrivateBus>(); }
  void TearDown() override { bus_.reset(); }

 private:
  std::unique_ptr<testing::PrivateBus> bus_;
};
// gtest takes ownership of the environment; the variable only exists so the registration runs
// during static initialisation.
[[maybe_unused]] auto* const bus_environment =
    ::testing::AddGlobalTestEnvironment(new BusEnvironment);

// One event the tray's listener received; an empty `item_id` is the icon's own activation, which
// the click test reads as "<icon>".
struct Click {
  std::optional<std::string> item_id;
  bool on_main_thread;
};

class TrayOnBusTest : public ::testing::Test {
 protected:
  // English is set before the menu is built so the labels match the expected strings. The listener
  // appends to `clicks_` without a lock; tests read it only on this thread, and `on_main_thread`
  // records where each event arrived.
  void SetUp() override {
    set_language("en");
    auto bus = linux_shell::session_bus();
    ASSERT_TRUE(bus.ok()) << bus.error();
    connection_ = *bus;
    loop_ = std::make_shared<linux_shell::GlibMainLoop>();
    StatusItemConfig config;
    config.menu = build_tray_menu();
    config.tooltip = "Vantrel";
    tray_ = std::make_shared<linux_shell::SniTray>(
        connection_, config, make_app_context(),
        [this](TrayEvent event) {
          clicks_.push_back(Click{event.item_id, is_main_thread()});
        },
        loop_);
    // A second connection, so the client's calls cross the bus the way another program's would
    // instead of staying inside the tray's own connection.
    client_connection_ = testing::new_client_connection();
    client_ = MenuClient{client_connection_, tray_->bus_name()};
  }
  // The tray goes first, then the main context runs for 50 ms so any work its release queued is
  // dispatched before the connections are closed and released.
  void TearDown() override {
    tray_.reset();
    pump_until([] { return false; }, std::chrono::milliseconds(50));
    g_dbus_connection_close_sync(client_connection_, nullptr, nullptr);
    g_object_unref(client_connection_);
    g_object_unref(connection_);
  }

  // Runs on a client thread because the blocking layout call needs this thread's context to keep
  // serving the tray; on failure an empty node comes back, so later size checks fail instead of
  // crashing.
  MenuNode layout() {
    auto root = on_client_thread([this] { return client_.layout(); });
    EXPECT_TRUE(root.has_value());
    return root.value_or(MenuNode{});
  }

  GDBusConnection* connection_ = nullptr;
  GDBusConnection* client_connection_ = nullptr;
  std::shared_ptr<linux_shell::GlibMainLoop> loop_;
  std::shared_ptr<linux_shell::SniTray> tray_;
  MenuClient client_{};
  std::vector<Click> clicks_;
};

TEST_F(TrayOnBusTest, StatusItemShowsTooltipMenuAndIcon) {
  struct Props {
    std::string tooltip_title, status, menu;
    bool item_is_menu = false;
    std::int32_t width = 0, height = 0;
    std::string argb;
  };
  // A missing property returns the default `Props`, so the expectations below fail instead of
  // dereferencing null.
  Props p = on_client_thread([this] {
    Props out;
    GVariant* tooltip = client_.item_property("ToolTip");
    GVariant* is_menu = client_.item_property("ItemIsMenu");
    GVariant* status = client_.item_property("Status");
    GVariant* menu = client_.item_property("Menu");
    GVariant* pixmap = client_.item_property("IconPixmap");
    if (!tooltip || !is_menu || !status || !menu || !pixmap) return out;
    const gchar* title = nullptr;
    // Child 2 of the ToolTip structure is its title string.
    g_variant_get_child(tooltip, 2, "&s", &title);
    out.tooltip_title = title;
    out.item_is_menu = g_variant_get_boolean(is_menu) != FALSE;
    out.status = g_variant_get_string(status, nullptr);
    out.menu = g_variant_get_string(menu, nullptr);
    // Exactly one pixmap size is expected; with more or none, width stays 0 and the checks fail.
    if (g_variant_n_children(pixmap) == 1) {
      GVariant* first = g_variant_get_child_value(pixmap, 0);
      GVariant* bytes = nullptr;
      g_variant_get(first, "(ii@ay)", &out.width, &out.height, &bytes);
      gsize n = 0;
      const auto* data = static_cast<const char*>(g_variant_get_fixed_array(bytes, &n, 1));
      out.argb.assign(data, n);
      g_variant_unref(bytes);
      g_variant_unref(first);
    }
    for (GVariant* v : {tooltip, is_menu, status, menu, pixmap}) g_variant_unref(v);
    return out;
  });
  EXPECT_EQ(p.tooltip_title, "Vantrel");
  EXPECT_TRUE(p.item_is_menu);
  EXPECT_EQ(p.status, "Active");
  EXPECT_EQ(p.menu, "/MenuBar");
  EXPECT_EQ(p.width, 32);
  EXPECT_EQ(p.height, 32);
  // 32 × 32 pixels × 4 bytes = 4096.
  ASSERT_EQ(p.argb.size(), 4096u);
  EXPECT_EQ(p.argb[0], 0);  // the corner is transparent (alpha first)
  // Row 15, column 16: (15 × 32 + 16) × 4 = 1984, the alpha byte of a centre pixel; the byte after
  // it is red.
  const std::size_t centre = (15 * 32 + 16) * 4;
  EXPECT_EQ(static_cast<unsigned char>(p.argb[centre]), 255);      // opaque
  EXPECT_GT(static_cast<unsigned char>(p.argb[centre + 1]), 150);  // red
}

TEST_F(TrayOnBusTest, MenuLayoutHasTheTenEntriesWithTheirIds) {
  MenuNode root = layout();
  ASSERT_EQ(root.children.size(), 10u);
  // The empty ids at 1, 6 and 8 are separators; the one at 4 is the Language submenu, which has no
  // id but is not a separator.
  const std::vector<std::string> expected = {
      "kill_all",     "", "auto_start", "check_updates", "", "send_feedback", "",
      "version_info", "", "quit"};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const MenuNode& node = root.children[i];
    EXPECT_EQ(node.vantrel_id, expected[i]) << i;
    const bool separator = i == 1 || i == 6 || i == 8;
    EXPECT_EQ(node.type, separator ? "separator" : "") << i;
    EXPECT_TRUE(node.toggle_type.empty()) << "no check marks before setup: " << i;
  }
  EXPECT_EQ(root.children[0].label, "💀 Kill All Apps");
  EXPECT_EQ(root.children[9].label, "Quit");
  const MenuNode& version = root.children[7];
  EXPECT_EQ(version.label, "Version: Loading...");
  EXPECT_FALSE(version.enabled);

  const MenuNode& languages = root.children[4];
  EXPECT_EQ(languages.label, "Language");
  EXPECT_EQ(languages.children_display, "submenu");
  const std::vector<std::pair<std::string, std::string>> names = {
      {"lang_en", "English"},  {"lang_de", "Deutsch"},   {"lang_es", "Español"},
      {"lang_fr", "Français"}, {"lang_it", "Italiano"},  {"lang_ja", "日本語"},
      {"lang_ko", "한국어"},   {"lang_pt", "Português"}, {"lang_ru", "Русский"},
      {"lang_zh", "中文"}};
  ASSERT_EQ(languages.children.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(languages.children[i].vantrel_id, names[i].first);
    EXPECT_EQ(languages.children[i].label, names[i].second);
    EXPECT_TRUE(languages.children[i].enabled);
  }
}

// version_info is disabled, so of the four clicks only lang_ja, send_feedback and the icon's
// Activate should reach the listener.
TEST_F(TrayOnBusTest, ClicksReachTheListenerOnTheMainThreadButNotForDisabledItems) {
  ASSERT_TRUE(on_client_thread([this] {
    bool ok =
        client_.click("version_info") && client_.click("lang_ja") && client_.click("send_feedback");
    GVariant* reply = g_dbus_connection_call_sync(
        client_.connection, client_.service.c_str(), "/StatusNotifierItem",
        "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
    return ok && reply != nullptr;
  }));
  // After three events arrive, 100 ms more pumping gives a late fourth event time to show up
  // before the exact count is asserted.
  ASSERT_TRUE(pump_until([this] { return clicks_.size() >= 3; }));
  pump_until([] { return false; }, std::chrono::milliseconds(100));  // nothing more arrives
  ASSERT_EQ(clicks_.size(), 3u);
  // The icon's own click may overtake the menu's clicks, which dbusmenu queues.
  std::vector<std::string> ids;
  for (const Click& c : clicks_) {
    EXPECT_TRUE(c.on_main_thread);
    ids.push_back(c.item_id.value_or("<icon>"));
  }
  // Sorted because the arrival order is not fixed.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"<icon>", "lang_ja", "send_feedback"}));
}

TEST_F(TrayOnBusTest, ChangesPostedFromAnotherThreadReachAClient) {
  std::promise<void> subscribed;
  auto subscribed_future = subscribed.get_future();
  // The client runs on its own thread with its own thread-default context, so signal callbacks are
  // dispatched there and not on the main context the tray uses.
  auto client = std::async(std::launch::async, [this, &subscribed] {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    (void)client_.layout();  // dbusmenu signals only clients that asked for the layout
    struct Seen {
      std::string label;
      std::optional<std::int32_t> toggle;
    } seen;
    guint subscription = g_dbus_connection_signal_subscribe(
        client_.connection, nullptr, "com.canonical.dbusmenu", "ItemsPropertiesUpdated", "/MenuBar",
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters, gpointer data) {
          auto* s = static_cast<Seen*>(data);
          GVariant* updated = g_variant_get_child_value(parameters, 0);
          GVariantIter items;
          g_variant_iter_init(&items, updated);
          gint32 id = 0;
          GVariant* props = nullptr;
          while (g_variant_iter_next(&items, "(i@a{sv})", &id, &props)) {
            const gchar* label = nullptr;
            gint32 toggle = 0;
            if (g_variant_lookup(props, "label", "&s", &label)) s->label = label;
            if (g_variant_lookup(props, "toggle-state", "i", &toggle)) s->toggle = toggle;
            g_variant_unref(props);
          }
          g_variant_unref(updated);
        },
        &seen, nullptr);
    subscribed.set_value();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The label and the toggle may come in separate signals; each callback overwrites only the
    // keys present, so the loop waits until both have been seen or ten seconds pass.
    while ((seen.label != "🔄 Checking…" || seen.toggle != 1) &&
           std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(context, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    g_dbus_connection_signal_unsubscribe(client_.connection, subscription);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return seen.label + "|" + std::to_string(seen.toggle.value_or(-1));
  });
  // The main context is pumped while waiting because the client's blocking layout call needs the
  // tray to answer; changes are posted only after the subscription exists, so no signal is missed.
  ASSERT_TRUE(pump_until([&] {
    return subscribed_future.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  }));
  // Both changes come from a non-main thread and reach the bus only once the main context below
  // dispatches them.
  std::thread([this] {
    tray_->set_title("check_updates", "🔄 Checking…");
    tray_->set_selected("auto_start", true);
  }).join();
  ASSERT_TRUE(pump_until(
      [&] { return client.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }));
  EXPECT_EQ(client.get(), "🔄 Checking…|1");

  MenuNode root = layout();
  // Index 3 is check_updates and index 2 is auto_start, which gains a checkmark only now.
  EXPECT_EQ(root.children[3].label, "🔄 Checking…");
  EXPECT_EQ(root.children[2].toggle_type, "checkmark");
  EXPECT_EQ(root.children[2].toggle_state, std::optional<std::int32_t>(1));
}

TEST_F(TrayOnBusTest, RegistersWithAWatcherThatAppearsLater) {
  // The tray runs for 50 ms with no watcher on the bus, so it must register when one appears later
  // rather than at startup.
  pump_until([] { return false; }, std::chrono::milliseconds(50));
  FakeDesktop desktop(/*with_watcher=*/true);
  ASSERT_TRUE(pump_until([&] { return !desktop.registered_items().empty(); }));
  EXPECT_EQ(desktop.registered_items()[0], tray_->bus_name());
}

// No fixture: the full shell app is built, and the fake desktop owns only the notification
// service.
TEST(ShellOnBusTest, NotificationsReachTheServerAttributedToTheBundle) {
  FakeDesktop desktop(/*with_watcher=*/false);
  ShellAppBuilder builder;
  StatusItemConfig item;
  item.menu = build_tray_menu();
  item.tooltip = "Vantrel";
  builder.status_item(std::move(item));
  auto app = build_shell_app(std::move(builder), make_app_context());
  ASSERT_TRUE(app.ok()) << app.error();
  ShellHandle handle = app->handle();
  // The handle is copied into another thread; the main context is then pumped until the fake
  // server records the call.
  std::thread([handle] { handle.show_notification("Vantrel", "Hello from a thread"); }).join();
  ASSERT_TRUE(pump_until([&] { return !desktop.notifications().empty(); }));
  auto sent = desktop.notifications();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].app_name, "com.vantrel.app");
  EXPECT_EQ(sent[0].summary, "Vantrel");
  EXPECT_EQ(sent[0].body, "Hello from a thread");
}

}  // namespace
}  // namespace vantrel
