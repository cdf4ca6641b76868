// GLib main loop and the session bus.
// Supports: posting closures from any thread to the default main context (also
// before the loop runs); the session bus shared by the process, kept open when the
// bus goes away.
// Does not support: nested loops or more than one main context.
#include <glib.h>

#include <string>

#if defined(__SANITIZE_THREAD__)
#define VANTREL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VANTREL_TSAN 1
#endif
#endif
#ifdef VANTREL_TSAN
#include <sanitizer/tsan_interface.h>
#endif

#include "platform/exit.h"
#include "platform/linux/shell_backends.h"

namespace vantrel::linux_shell {
namespace {

// A posted closure is built on the posting thread and run and freed on the loop's.
// GLib hands it over under its own lock, which ThreadSanitizer cannot see (GLib is
// not instrumented), so the hand-over is declared to it: everything the poster did
// before posting happens before the closure runs.
void hand_over(void* closure) {
#ifdef VANTREL_TSAN
  __tsan_release(closure);
#else
  (void)closure;
#endif
}

void take_over(void* closure) {
#ifdef VANTREL_TSAN
  __tsan_acquire(closure);
#else
  (void)closure;
#endif
}

gboolean run_posted(gpointer data) {
  take_over(data);
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) {
  take_over(data);
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

Result<GDBusConnection*> session_bus() {
  GError* error = nullptr;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (connection == nullptr) {
    std::string text = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return Error{std::move(text)};
  }
  // A status-bar agent outlives a bus restart; GLib would otherwise exit the process.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return connection;
}

void GlibMainLoop::post(std::function<void()> task) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  auto* closure = new std::function<void()>(std::move(task));
  hand_over(closure);
  g_source_set_callback(source, run_posted, closure, free_posted);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

void GlibMainLoop::run() {
  GMainLoop* loop = g_main_loop_new(g_main_context_default(), FALSE);
  g_main_loop_run(loop);
  // Nothing quits this loop; should it ever return, the process ends as on quit.
  exit_process(0);
}

}  // namespace vantrel::linux_shell

// GLib, GIO and dbusmenu are not built with ThreadSanitizer and synchronise through
// futexes it cannot see, so what they do between the loop and the GDBus worker
// thread is left out of its view. Our own closures crossing threads through them are
// declared where they cross (see `hand_over`), so races in our code still show.
// Read only by ThreadSanitizer builds.
extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libglib-2.0.so.0\n"
         "called_from_lib:libgobject-2.0.so.0\n"
         "called_from_lib:libgio-2.0.so.0\n"
         "called_from_lib:libdbusmenu-glib.so.4\n";
}
