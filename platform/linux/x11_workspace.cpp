// X11 backend of the workspace: what it supports and what not is listed in x11_workspace.h.
#include "platform/linux/x11_workspace.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "platform/linux/x11_library.h"

namespace vantrel {
namespace {

// Xlib's error handlers are process-wide and this connection is shared by every sweep
// thread, so one lock covers every Xlib call made here.
std::mutex& x_mutex() {
  // Function-local static: it is constructed once, on first use, from whichever thread gets there
  // first.
  static std::mutex m;
  return m;
}

// A window that vanished between two requests answers BadWindow: expected while
// applications quit, never worth more than a failed lookup.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }
// Quiet: the exit handler below marks the connection broken.
int note_x_io_error(Display*) { return 0; }

// Installed through whichever table first reaches this call. Later calls, even from a workspace
// with another table, do nothing.
void install_handlers_once(const XlibFunctions& x) {
  static std::once_flag once;
  std::call_once(once, [&x] {
    x.XSetErrorHandler(ignore_x_error);
    x.XSetIOErrorHandler(note_x_io_error);
  });
}

// Regular comes from normal, dialog or untyped windows; Accessory from dock, toolbar, menu,
// utility or splash; Other from the types in OTHER_TYPE_NAMES.
enum class WindowKind { Regular, Accessory, Other };

// XInternAtoms fills `atoms` in this order and AtomIndex reads it by position. A name added here
// needs an AtomIndex entry at the same place and a larger size.
constexpr std::array<const char*, 17> ATOM_NAMES = {"_NET_CLIENT_LIST",
                                                    "_NET_SUPPORTING_WM_CHECK",
                                                    "_NET_SUPPORTED",
                                                    "_NET_CLOSE_WINDOW",
                                                    "_NET_WM_PID",
                                                    "_NET_WM_WINDOW_TYPE",
                                                    "WM_STATE",
                                                    "WM_PROTOCOLS",
                                                    "WM_DELETE_WINDOW",
                                                    "WM_CLIENT_MACHINE",
                                                    "_NET_WM_WINDOW_TYPE_NORMAL",
                                                    "_NET_WM_WINDOW_TYPE_DIALOG",
                                                    "_NET_WM_WINDOW_TYPE_DOCK",
                                                    "_NET_WM_WINDOW_TYPE_TOOLBAR",
                                                    "_NET_WM_WINDOW_TYPE_MENU",
                                                    "_NET_WM_WINDOW_TYPE_UTILITY",
                                                    "_NET_WM_WINDOW_TYPE_SPLASH"};

enum AtomIndex : std::size_t {
  NET_CLIENT_LIST,
  NET_SUPPORTING_WM_CHECK,
  NET_SUPPORTED,
  NET_CLOSE_WINDOW,
  NET_WM_PID,
  NET_WM_WINDOW_TYPE,
  WM_STATE_ATOM,
  WM_PROTOCOLS_ATOM,
  WM_DELETE_WINDOW_ATOM,
  WM_CLIENT_MACHINE_ATOM,
  TYPE_NORMAL,
  TYPE_DIALOG,
  TYPE_DOCK,
  TYPE_TOOLBAR,
  TYPE_MENU,
  TYPE_UTILITY,
  TYPE_SPLASH,
};

// Other EWMH types: a window of one of these makes its process neither regular nor
// (on its own) an accessory.
constexpr std::array<const char*, 7> OTHER_TYPE_NAMES = {
    "_NET_WM_WINDOW_TYPE_DESKTOP",      "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
    "_NET_WM_WINDOW_TYPE_POPUP_MENU",   "_NET_WM_WINDOW_TYPE_TOOLTIP",
    "_NET_WM_WINDOW_TYPE_NOTIFICATION", "_NET_WM_WINDOW_TYPE_COMBO",
    "_NET_WM_WINDOW_TYPE_DND"};

// Only size-1 bytes are offered and the buffer starts zeroed, so the last byte stays a terminator
// even if the name is cut short. On failure the empty result makes window_pid ignore _NET_WM_PID.
std::string this_host() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::string();
  return std::string(name);
}

}  // namespace

// Holds the connection and its caches. Every method is reached only through the public wrappers,
// which hold x_mutex.
struct X11Workspace::Impl {
  // Null until the first connection loads the process's libraries, unless a test
  // chose its own.
  const X11Library* library = nullptr;
  // Owns a table supplied by a test; `library` then points into it. Impl lives behind a unique_ptr
  // and never moves, so that pointer stays valid.
  std::optional<X11Library> chosen_library;
  std::optional<std::string> display_name;
  Display* dpy = nullptr;
  // It can be set inside any Xlib call on `dpy`, so each operation checks it after its requests
  // and disconnects.
  bool broken = false;  // set by Xlib's exit handler when the connection failed
  bool has_xres = false;
  std::array<Atom, ATOM_NAMES.size()> atoms{};
  std::set<Atom> other_types;
  // Computed once, when the Impl is built.
  std::string host = this_host();
  // The windows of each process at the last listing, so a quit request needs to
  // check only those instead of walking the display again.
  std::map<std::int32_t, std::vector<Window>> last_listing;

  static void on_io_exit(Display*, void* self) { static_cast<Impl*>(self)->broken = true; }

  // libX11's calls; only reached with a connection, so only once it was loaded.
  const XlibFunctions& x() const { return *library->xlib; }

  // Clears `broken` and the cached windows, because the window lists belong to the old connection
  // and a new one starts fresh.
  void disconnect() {
    if (dpy) x().XCloseDisplay(dpy);
    dpy = nullptr;
    broken = false;
    last_listing.clear();
  }

  // The connection, made (again) when needed; null without a display.
  Display* connection() {
    // A broken connection is closed here and reopened within the same call.
    if (dpy && broken) disconnect();
    if (dpy) return dpy;
    if (!library) library = &x11_library();
    if (!library->xlib) return nullptr;  // as without a display
    install_handlers_once(x());
    // A null name makes Xlib use the DISPLAY environment variable.
    dpy = x().XOpenDisplay(display_name ? display_name->c_str() : nullptr);
    if (!dpy) return nullptr;
    // Registered before the atoms are interned, so a failure during the rest of the setup still
    // marks `broken`.
    x().XSetIOErrorExitHandler(dpy, &Impl::on_io_exit, this);
    std::array<char*, ATOM_NAMES.size()> names{};
    for (std::size_t i = 0; i < ATOM_NAMES.size(); ++i) names[i] = const_cast<char*>(ATOM_NAMES[i]);
    // All 17 names are interned in one request. With only_if_exists False, every name receives an
    // atom even if no client has used it yet.
    x().XInternAtoms(dpy, names.data(), static_cast<int>(names.size()), False, atoms.data());
    std::array<char*, OTHER_TYPE_NAMES.size()> other_names{};
    std::array<Atom, OTHER_TYPE_NAMES.size()> other{};
    for (std::size_t i = 0; i < OTHER_TYPE_NAMES.size(); ++i) {
      other_names[i] = const_cast<char*>(OTHER_TYPE_NAMES[i]);
    }
    x().XInternAtoms(dpy, other_names.data(), static_cast<int>(other_names.size()), False,
                     other.data());
    other_types = std::set<Atom>(other.begin(), other.end());
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    // Without libXRes, as without the extension on the server.
    has_xres = library->xres && library->xres->XResQueryExtension(dpy, &event_base, &error_base) &&
               library->xres->XResQueryVersion(dpy, &major, &minor) &&
               (major > 1 || (major == 1 && minor >= 2));
    // Any of the setup requests above may have broken the connection.
    if (broken) {
      disconnect();
      return nullptr;
    }
    return dpy;
  }

  Atom atom(AtomIndex i) const { return atoms[i]; }

  // One property as Xlib hands it out; empty when the window has none (or is gone).
  struct RawProperty {
    std::unique_ptr<unsigned char, int (*)(void*)> data{nullptr, nullptr};
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
  };
  // `max_length` counts 32-bit units, so 1L << 20 allows up to 4 MiB. Passing delete False leaves
  // the property on the window.
  RawProperty get_property(Window w, Atom property, Atom type, long max_length) {
    RawProperty raw;
    unsigned long bytes_after = 0;
    unsigned char* data = nullptr;
    int rc = x().XGetWindowProperty(dpy, w, property, 0, max_length, False, type, &raw.type,
                                    &raw.format, &raw.count, &bytes_after, &data);
    raw.data = {data, x().XFree};
    // A failed request is reported as "no property", the same as a window that lacks it.
    if (rc != Success) raw.type = None;
    return raw;
  }

  // A format-32 property as its items; Xlib hands them out as C longs.
  std::optional<std::vector<unsigned long>> property32(Window w, Atom property, Atom type) {
    RawProperty raw = get_property(w, property, type, 1L << 20);
    if (raw.type == None || raw.format != 32 || !raw.data) return std::nullopt;
    std::vector<unsigned long> items(raw.count);
    for (unsigned long i = 0; i < raw.count; ++i) {
      long item = 0;
      // Xlib stores format-32 items as C longs, so the stride is sizeof(long) even though each
      // item is 32 bits. memcpy avoids any assumption about alignment.
      std::memcpy(&item, raw.data.get() + i * sizeof(long), sizeof item);
      items[i] = static_cast<unsigned long>(item);
    }
    return items;
  }

  // A format-8 property as its raw bytes, of any type.
  std::optional<std::string> property8(Window w, Atom property) {
    RawProperty raw = get_property(w, property, AnyPropertyType, 1L << 16);
    if (raw.type == None || raw.format != 8 || !raw.data) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(raw.data.get()), raw.count);
  }

  bool has_property(Window w, Atom property) {
    // A length of 0 fetches no data but still reports the property's type, which is None only when
    // the property is missing.
    return get_property(w, property, AnyPropertyType, 0).type != None;
  }

  // The window manager's check window, when a live manager announces one.
  bool window_manager_present() {
    const Window root = DefaultRootWindow(dpy);
    auto check = property32(root, atom(NET_SUPPORTING_WM_CHECK), XA_WINDOW);
    if (!check || check->empty()) return false;
    // The check window must name itself. A property left behind by a manager that quit points at a
    // window that is gone or does not point back, so the test fails.
    auto self =
        property32(static_cast<Window>((*check)[0]), atom(NET_SUPPORTING_WM_CHECK), XA_WINDOW);
    return self && !self->empty() && (*self)[0] == (*check)[0];
  }

  bool manager_closes_windows() {
    if (!window_manager_present()) return false;
    auto supported = property32(DefaultRootWindow(dpy), atom(NET_SUPPORTED), XA_ATOM);
    if (!supported) return false;
    for (unsigned long a : *supported) {
      if (a == atom(NET_CLOSE_WINDOW)) return true;
    }
    return false;
  }

  // The client window inside a frame: the first descendant with WM_STATE.
  std::optional<Window> client_below(Window w, int depth) {
    // Searches at most four levels below the frame (depth 0 through 3).
    if (depth > 3) return std::nullopt;
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!x().XQueryTree(dpy, w, &root_return, &parent, &children, &count)) return std::nullopt;
    // Copied before XFree, because the recursion below issues more requests.
    std::vector<Window> kids(children, children + count);
    if (children) x().XFree(children);
    // Every child at one level is checked before the search descends into any of them.
    for (Window child : kids) {
      if (has_property(child, atom(WM_STATE_ATOM))) return child;
    }
    for (Window child : kids) {
      if (auto found = client_below(child, depth + 1)) return found;
    }
    return std::nullopt;
  }

  std::vector<Window> client_windows() {
    const Window root = DefaultRootWindow(dpy);
    // A live manager's _NET_CLIENT_LIST is preferred; otherwise the top-level windows are walked.
    if (window_manager_present()) {
      if (auto list = property32(root, atom(NET_CLIENT_LIST), XA_WINDOW)) {
        return std::vector<Window>(list->begin(), list->end());
      }
    }
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!x().XQueryTree(dpy, root, &root_return, &parent, &children, &count)) return {};
    std::vector<Window> top(children, children + count);
    if (children) x().XFree(children);
    std::vector<Window> clients;
    for (Window w : top) {
      XWindowAttributes attributes{};
      if (!x().XGetWindowAttributes(dpy, w, &attributes)) continue;
      // Override-redirect windows (menus, tooltips) and unmapped windows are never application
      // windows here.
      if (attributes.override_redirect || attributes.map_state != IsViewable) continue;
      if (has_property(w, atom(WM_STATE_ATOM))) {
        clients.push_back(w);
      } else if (auto inner = client_below(w, 0)) {
        clients.push_back(*inner);
      } else {
        clients.push_back(w);  // no window manager: the top-level window is the client
      }
    }
    return clients;
  }

  std::optional<std::int32_t> xres_pid(Window w) {
    if (!has_xres) return std::nullopt;
    const XResFunctions& xres = *library->xres;
    XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* values = nullptr;
    if (xres.XResQueryClientIds(dpy, 1, &spec, &count, &values) != Success) return std::nullopt;
    std::optional<std::int32_t> pid;
    for (long i = 0; i < count; ++i) {
      if (xres.XResGetClientIdType(&values[i]) != XRES_CLIENT_ID_PID) continue;
      pid_t value = xres.XResGetClientPid(&values[i]);
      // If several PID values are returned, the last positive one wins.
      if (value > 0) pid = static_cast<std::int32_t>(value);
    }
    // Freed whether or not a pid was found.
    xres.XResClientIdsDestroy(count, values);
    return pid;
  }

  std::optional<std::int32_t> window_pid(Window w) {
    auto pid = property32(w, atom(NET_WM_PID), XA_CARDINAL);
    // Only pids in 1..INT32_MAX are accepted. Anything else falls through to XRes.
    if (pid && !pid->empty() && (*pid)[0] > 0 && (*pid)[0] <= INT32_MAX) {
      // A pid set by a client on another host names someone else's process.
      auto machine = property8(w, atom(WM_CLIENT_MACHINE_ATOM));
      // A missing WM_CLIENT_MACHINE, a different host, or an unknown local host all fall back to
      // XRes.
      if (machine && !host.empty() && *machine == host) {
        return static_cast<std::int32_t>((*pid)[0]);
      }
    }
    return xres_pid(w);
  }

  WindowKind window_kind(Window w) {
    auto types = property32(w, atom(NET_WM_WINDOW_TYPE), XA_ATOM);
    if (!types) return WindowKind::Regular;  // untyped windows are normal ones
    // In order of the client's preference; the first type we know decides.
    for (unsigned long t : *types) {
      if (t == atom(TYPE_NORMAL) || t == atom(TYPE_DIALOG)) return WindowKind::Regular;
      if (t == atom(TYPE_DOCK) || t == atom(TYPE_TOOLBAR) || t == atom(TYPE_MENU) ||
          t == atom(TYPE_UTILITY) || t == atom(TYPE_SPLASH)) {
        return WindowKind::Accessory;
      }
      if (other_types.count(t) != 0) return WindowKind::Other;
    }
    return WindowKind::Regular;
  }

  std::vector<RunningApplication> list() {
    // Cleared before connecting, so a failed listing leaves no stale windows for terminate.
    last_listing.clear();
    if (!connection()) return {};
    struct Entry {
      RunningApplication app;
      bool regular = false;
      bool all_accessory = true;
    };
    std::vector<Entry> entries;
    std::map<std::int32_t, std::size_t> index_of;
    for (Window w : client_windows()) {
      auto pid = window_pid(w);
      if (!pid) continue;
      auto class_bytes = property8(w, XA_WM_CLASS);
      const WindowKind kind = window_kind(w);
      // Checked after this window's requests, so a window read over a dying connection is never
      // counted.
      if (broken) break;
      // Processes keep the order of their first window, and each later window joins the existing
      // entry.
      auto [it, inserted] = index_of.try_emplace(*pid, entries.size());
      if (inserted) {
        entries.emplace_back();
        entries.back().app.pid = *pid;
      }
      Entry& entry = entries[it->second];
      last_listing[*pid].push_back(w);
      if (kind == WindowKind::Regular) entry.regular = true;
      // all_accessory survives only if every window of the process is an Accessory; a Regular or
      // Other window clears it.
      if (kind != WindowKind::Accessory) entry.all_accessory = false;
      if (class_bytes && !entry.app.bundle_identifier) {
        // "instance\0class\0"
        std::string_view rest(*class_bytes);
        // For example, "term\0Term\0" gives the identifier "term" and the name "Term". Without a
        // NUL, the whole value becomes the identifier and no name is set.
        std::size_t nul = rest.find('\0');
        entry.app.bundle_identifier = std::string(rest.substr(0, nul));
        if (nul != std::string_view::npos) {
          rest.remove_prefix(nul + 1);
          if (!rest.empty())
            entry.app.localized_name = std::string(rest.substr(0, rest.find('\0')));
        }
      }
    }
    if (broken) {
      disconnect();
      return {};
    }
    std::vector<RunningApplication> apps;
    apps.reserve(entries.size());
    for (Entry& entry : entries) {
      // A dialog plus a dock gives Regular; docks alone give Accessory; a dock plus a tooltip
      // gives Prohibited.
      entry.app.activation_policy = entry.regular         ? ActivationPolicy::Regular
                                    : entry.all_accessory ? ActivationPolicy::Accessory
                                                          : ActivationPolicy::Prohibited;
      apps.push_back(std::move(entry.app));
    }
    return apps;
  }

  void ask_to_close(Window w, bool through_manager) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.format = 32;
    if (through_manager) {
      event.xclient.window = w;
      event.xclient.message_type = atom(NET_CLOSE_WINDOW);
      event.xclient.data.l[0] = CurrentTime;
      // The message goes to the root with the substructure masks, so the window manager receives
      // and performs the close.
      event.xclient.data.l[1] = 2;  // on behalf of the user, as a pager would
      x().XSendEvent(dpy, DefaultRootWindow(dpy), False,
                     SubstructureRedirectMask | SubstructureNotifyMask, &event);
      return;
    }
    // Without a manager, only windows that list WM_DELETE_WINDOW in WM_PROTOCOLS are asked to
    // close; other windows are left alone.
    auto protocols = property32(w, atom(WM_PROTOCOLS_ATOM), XA_ATOM);
    if (!protocols) return;
    bool takes_delete = false;
    for (unsigned long p : *protocols)
      takes_delete = takes_delete || p == atom(WM_DELETE_WINDOW_ATOM);
    if (!takes_delete) return;
    event.xclient.window = w;
    event.xclient.message_type = atom(WM_PROTOCOLS_ATOM);
    event.xclient.data.l[0] = static_cast<long>(atom(WM_DELETE_WINDOW_ATOM));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask, the event goes to the client that created the window.
    x().XSendEvent(dpy, w, False, NoEventMask, &event);
  }

  // True means close requests were sent, not that the process quit.
  bool terminate(std::int32_t pid) {
    if (!connection()) return false;
    std::vector<Window> windows;
    if (auto cached = last_listing.find(pid); cached != last_listing.end()) {
      for (Window w : cached->second) {
        // Cached windows are asked for their pid again, because a window may have closed or
        // changed owner since the listing.
        if (window_pid(w) == pid) windows.push_back(w);
      }
    }
    // Falls back to a full walk when none of the cached windows still belongs to the pid.
    if (windows.empty()) {
      for (Window w : client_windows()) {
        if (window_pid(w) == pid) windows.push_back(w);
      }
    }
    if (broken) {
      disconnect();
      return false;
    }
    if (windows.empty()) return false;
    // Decided once for all of this process's windows.
    const bool through_manager = manager_closes_windows();
    for (Window w : windows) ask_to_close(w, through_manager);
    // Flushes and waits, so the requests are sent and any connection failure shows before
    // returning.
    x().XSync(dpy, False);
    // The requests were already sent, so true is still returned.
    if (broken) disconnect();
    return true;
  }
};

X11Workspace::X11Workspace(std::optional<std::string> display_name)
    : impl_(std::make_unique<Impl>()) {
  impl_->display_name = std::move(display_name);
}

X11Workspace::X11Workspace(std::optional<std::string> display_name, X11Library library)
    : X11Workspace(std::move(display_name)) {
  impl_->chosen_library = library;
  // Points into the Impl's own copy, so the caller's table need not outlive the workspace.
  impl_->library = &*impl_->chosen_library;
}

X11Workspace::~X11Workspace() {
  // The lock is held because XCloseDisplay is an Xlib call like any other.
  std::lock_guard<std::mutex> lock(x_mutex());
  impl_->disconnect();
}

std::vector<RunningApplication> X11Workspace::running_applications() {
  std::lock_guard<std::mutex> lock(x_mutex());
  return impl_->list();
}

bool X11Workspace::terminate(std::int32_t pid) {
  std::lock_guard<std::mutex> lock(x_mutex());
  return impl_->terminate(pid);
}

}  // namespace vantrel
