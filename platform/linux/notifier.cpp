// Notifications on Linux: org.freedesktop.Notifications.Notify on the session bus.
// Supports: one notification per call with the app name, a summary (the title) and
// a body; sent without waiting from any thread; a missing server or a failed call
// is dropped without a message.
// Does not support: actions, icons, replacing or closing a notification, starting
// a notification server through D-Bus activation.
#include "platform/linux/shell_backends.h"

namespace vantrel::linux_shell {

DbusNotifier::DbusNotifier(GDBusConnection* connection)
    : connection_(connection != nullptr ? G_DBUS_CONNECTION(g_object_ref(connection)) : nullptr) {}

DbusNotifier::~DbusNotifier() {
  if (connection_ != nullptr) g_object_unref(connection_);
}

void DbusNotifier::notify(const std::string& app_name, const std::string& title,
                          const std::string& body) {
  if (connection_ == nullptr) return;
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE_VARDICT);
  const gchar* no_actions[] = {nullptr};
  GVariant* args = g_variant_new("(susss^asa{sv}i)", app_name.c_str(), 0U, "", title.c_str(),
                                 body.c_str(), no_actions, &hints, -1);
  // No callback: the call goes out without expecting an answer, so nothing waits
  // for a server that may not exist.
  g_dbus_connection_call(connection_, "org.freedesktop.Notifications",
                         "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                         "Notify", args, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 3000, nullptr,
                         nullptr, nullptr);
}

}  // namespace vantrel::linux_shell
