// The status item on Linux: a StatusNotifierItem with a dbusmenu menu on the session
// bus.
// Supports: items with ids and titles, check marks on any item ("toggle-type"
// "checkmark" once a mark was set), disabled items, separators, one level of
// submenus; the tooltip; the icon as a 32x32 pixmap and by name with a theme path
// (the pixmap alone when the executable's folder is named other than in UTF-8);
// registration with org.kde.StatusNotifierWatcher whenever one appears; each item's
// id in the "x-vantrel-id" property; menu clicks on enabled items delivered on the
// main thread; clicks on the icon itself delivered without an item id.
// Does not support: shortcuts, item icons, adding or removing items after the build,
// template (monochrome) icons, a text title next to the icon, the XEmbed tray.
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "platform/linux/shell_backends.h"
#include "platform/text.h"

namespace vantrel::linux_shell {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kIdProperty = "x-vantrel-id";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

std::atomic<int> item_counter{0};

// The pixmap as StatusNotifierItem wants it: ARGB, 8 bits each, in network order.
GVariant* pixmap_variant(const RgbaImage& image) {
  GVariantBuilder pixmaps;
  g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
  const std::size_t pixels = std::size_t{image.width} * image.height;
  if (pixels != 0 && image.rgba.size() == pixels * 4) {
    std::string argb(image.rgba.size(), '\0');
    for (std::size_t i = 0; i < pixels; ++i) {
      argb[i * 4 + 0] = image.rgba[i * 4 + 3];
      argb[i * 4 + 1] = image.rgba[i * 4 + 0];
      argb[i * 4 + 2] = image.rgba[i * 4 + 1];
      argb[i * 4 + 3] = image.rgba[i * 4 + 2];
    }
    GVariant* bytes =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), sizeof(char));
    g_variant_builder_add(&pixmaps, "(ii@ay)", static_cast<gint32>(image.width),
                          static_cast<gint32>(image.height), bytes);
  }
  return g_variant_builder_end(&pixmaps);
}

GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// The icon file next to the executable, when the build or the bundle ships one.
std::filesystem::path installed_icon(const std::string& relative) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  auto icon = exe.parent_path() / relative;
  if (!std::filesystem::exists(icon, ec)) return {};
  return icon;
}

}  // namespace

struct SniTray::Impl {
  struct Binding {
    Impl* impl;
    std::string id;
  };

  GDBusConnection* connection = nullptr;
  DbusmenuServer* server = nullptr;
  DbusmenuMenuitem* root = nullptr;
  std::map<std::string, DbusmenuMenuitem*, std::less<>> items;
  std::map<std::string, bool, std::less<>> enabled;
  std::vector<std::unique_ptr<Binding>> bindings;
  std::function<void(TrayEvent)> sink;
  std::string tray_id;
  std::string bus_name;
  guint owner_id = 0;
  guint watcher_id = 0;
  guint registration_id = 0;

  // Properties of the status item, fixed at the build.
  std::string app_id;
  std::string title;
  std::string tooltip;
  std::string icon_name;
  std::string icon_theme_path;
  GVariant* pixmap = nullptr;  // owned, floating reference sunk

  ~Impl() {
    if (watcher_id != 0) g_bus_unwatch_name(watcher_id);
    if (owner_id != 0) g_bus_unown_name(owner_id);
    if (registration_id != 0) g_dbus_connection_unregister_object(connection, registration_id);
    if (server != nullptr) g_object_unref(server);
    if (root != nullptr) g_object_unref(root);
    if (pixmap != nullptr) g_variant_unref(pixmap);
    if (connection != nullptr) g_object_unref(connection);
  }

  DbusmenuMenuitem* new_item(const MenuItem& spec) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, spec.title.c_str());
    dbusmenu_menuitem_property_set(item, kIdProperty, spec.id.c_str());
    dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, spec.enabled);
    if (spec.checked) apply_selected(item, true);
    items.emplace(spec.id, item);
    enabled.emplace(spec.id, spec.enabled);
    auto binding = std::make_unique<Binding>(Binding{this, spec.id});
    g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated),
                     binding.get());
    bindings.push_back(std::move(binding));
    return item;
  }

  static void apply_selected(DbusmenuMenuitem* item, bool selected) {
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                   DBUSMENU_MENUITEM_TOGGLE_CHECK);
    dbusmenu_menuitem_property_set_int(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                       selected ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
  }

  void build_menu(const Menu& menu) {
    root = dbusmenu_menuitem_new();
    for (const MenuEntry& entry : menu) {
      if (const auto* spec = std::get_if<MenuItem>(&entry)) {
        DbusmenuMenuitem* item = new_item(*spec);
        dbusmenu_menuitem_child_append(root, item);
        g_object_unref(item);
      } else if (std::holds_alternative<MenuSeparator>(entry)) {
        DbusmenuMenuitem* item = dbusmenu_menuitem_new();
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE,
                                       DBUSMENU_CLIENT_TYPES_SEPARATOR);
        dbusmenu_menuitem_child_append(root, item);
        g_object_unref(item);
      } else if (const auto* sub = std::get_if<Submenu>(&entry)) {
        DbusmenuMenuitem* parent = dbusmenu_menuitem_new();
        dbusmenu_menuitem_property_set(parent, DBUSMENU_MENUITEM_PROP_LABEL, sub->title.c_str());
        dbusmenu_menuitem_property_set(parent, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                       DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
        for (const MenuItem& child_spec : sub->items) {
          DbusmenuMenuitem* child = new_item(child_spec);
          dbusmenu_menuitem_child_append(parent, child);
          g_object_unref(child);
        }
        dbusmenu_menuitem_child_append(root, parent);
        g_object_unref(parent);
      }
    }
  }

  // dbusmenu hands on clicks of disabled items too; the shell never delivers those.
  static void on_item_activated(DbusmenuMenuitem*, guint, gpointer data) {
    auto* binding = static_cast<Binding*>(data);
    Impl* self = binding->impl;
    auto it = self->enabled.find(binding->id);
    if (it == self->enabled.end() || !it->second) return;
    if (self->sink) self->sink(TrayEvent{self->tray_id, binding->id});
  }

  void icon_clicked() {
    if (sink) sink(TrayEvent{tray_id, std::nullopt});
  }

  static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                             gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string name = method;
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // The host opens the menu itself (ItemIsMenu); a click on the icon reaches the
    // listener as an event without an item id.
    if (name == "Activate" || name == "SecondaryActivate") self->icon_clicked();
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError**, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string name = property;
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(self->app_id.c_str());
    if (name == "Title") return g_variant_new_string(self->title.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconName") return g_variant_new_string(self->icon_name.c_str());
    if (name == "IconThemePath") return g_variant_new_string(self->icon_theme_path.c_str());
    if (name == "IconPixmap") return g_variant_ref(self->pixmap);
    if (name == "OverlayIconName" || name == "AttentionIconName" || name == "AttentionMovieName") {
      return g_variant_new_string("");
    }
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return empty_pixmaps();
    if (name == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", self->icon_name.c_str(), empty_pixmaps(),
                           self->tooltip.c_str(), "");
    }
    if (name == "ItemIsMenu") return g_variant_new_boolean(TRUE);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    return nullptr;
  }

  static void on_watcher_appeared(GDBusConnection* connection, const gchar*, const gchar*,
                                  gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The answer is of no use: without a watcher, or when it refuses, the item
    // simply is not shown.
    g_dbus_connection_call(connection, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                           "RegisterStatusNotifierItem",
                           g_variant_new("(s)", self->bus_name.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr, nullptr);
  }

  void export_on(GDBusConnection* bus) {
    connection = G_DBUS_CONNECTION(g_object_ref(bus));
    bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" +
               std::to_string(++item_counter);

    server = dbusmenu_server_new(kMenuPath);
    dbusmenu_server_set_root(server, root);

    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_method_call, on_get_property, nullptr, {}};
    registration_id = g_dbus_connection_register_object(connection, kItemPath, node->interfaces[0],
                                                        &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);

    owner_id =
        g_bus_own_name_on_connection(connection, bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                     nullptr, nullptr, nullptr, nullptr);
    watcher_id =
        g_bus_watch_name_on_connection(connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       on_watcher_appeared, nullptr, this, nullptr);
  }
};

SniTray::SniTray(GDBusConnection* connection, const StatusItemConfig& config,
                 const AppContext& context, std::function<void(TrayEvent)> sink,
                 std::shared_ptr<MainLoop> main_loop)
    : impl_(std::make_shared<Impl>()), main_loop_(std::move(main_loop)) {
  Impl& impl = *impl_;
  impl.sink = std::move(sink);
  impl.tray_id = config.id;
  impl.app_id = context.bundle_identifier;
  impl.title = context.name;
  impl.tooltip = config.tooltip;
  impl.pixmap = g_variant_ref_sink(pixmap_variant(context.default_window_icon));
  auto icon = installed_icon(context.tray_icon);
  // Strings on the bus are UTF-8, and GLib gives up the whole process over one that is
  // not: from a folder named otherwise the host has the pixmap alone.
  if (!icon.empty() && is_valid_utf8(icon.native())) {
    impl.icon_name = icon.stem().string();
    impl.icon_theme_path = icon.parent_path().string();
  }
  impl.build_menu(config.menu);
  if (connection != nullptr) impl.export_on(connection);
}

SniTray::~SniTray() = default;

bool SniTray::has_item(std::string_view id) const {
  // Written only while the tray is built, so it is safe to read from any thread.
  return impl_->items.find(id) != impl_->items.end();
}

void SniTray::set_title(std::string id, std::string title) {
  std::weak_ptr<Impl> weak = impl_;
  main_loop_->post([weak, id = std::move(id), title = std::move(title)] {
    auto impl = weak.lock();
    if (!impl) return;
    auto it = impl->items.find(id);
    if (it == impl->items.end()) return;
    dbusmenu_menuitem_property_set(it->second, DBUSMENU_MENUITEM_PROP_LABEL, title.c_str());
  });
}

void SniTray::set_selected(std::string id, bool selected) {
  std::weak_ptr<Impl> weak = impl_;
  main_loop_->post([weak, id = std::move(id), selected] {
    auto impl = weak.lock();
    if (!impl) return;
    auto it = impl->items.find(id);
    if (it == impl->items.end()) return;
    Impl::apply_selected(it->second, selected);
  });
}

std::string SniTray::bus_name() const { return impl_->bus_name; }

}  // namespace vantrel::linux_shell
