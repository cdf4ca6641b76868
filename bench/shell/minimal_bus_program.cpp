// Connects to the session bus, exports one object under a name of its own, prints
// "ready" and idles: the least a status-bar program on the bus must do.
#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
      "<node><interface name='org.example.Minimal'>"
      "<property name='Title' type='s' access='read'/></interface></node>",
      nullptr);
  static const GDBusInterfaceVTable vtable = {
      nullptr,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
         gpointer) -> GVariant* { return g_variant_new_string("Minimal"); },
      nullptr,
      {}};
  g_dbus_connection_register_object(bus, "/Minimal", node->interfaces[0], &vtable, nullptr, nullptr,
                                    nullptr);
  const std::string name = "org.example.Minimal-" + std::to_string(getpid());
  g_bus_own_name_on_connection(bus, name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                               nullptr, nullptr);
  std::printf("ready\n");
  std::fflush(stdout);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
