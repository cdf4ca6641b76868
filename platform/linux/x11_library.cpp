// Resolves the X11 tables from libraries opened by soname.
#include "platform/linux/x11_library.h"

#include <dlfcn.h>

namespace vantrel {
namespace {

// Opened by soname only, so the loader's own search (never the current folder)
// finds them; local, so their symbols stay out of everyone else's lookups.
void* open_library(const char* soname) {
  if (!soname) return nullptr;
  return ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
}

template <class F>
bool bind(void* library, const char* name, F& function) {
  function = reinterpret_cast<F>(::dlsym(library, name));
  return function != nullptr;
}

#define VTL_BIND(table, name) bind(library, #name, table.name)

std::optional<XlibFunctions> load_xlib(const char* soname) {
  void* library = open_library(soname);
  if (!library) return std::nullopt;
  XlibFunctions f;
  const bool complete = VTL_BIND(f, XOpenDisplay) && VTL_BIND(f, XCloseDisplay) &&
                        VTL_BIND(f, XInternAtoms) && VTL_BIND(f, XGetWindowProperty) &&
                        VTL_BIND(f, XQueryTree) && VTL_BIND(f, XGetWindowAttributes) &&
                        VTL_BIND(f, XSendEvent) && VTL_BIND(f, XSync) && VTL_BIND(f, XFree) &&
                        VTL_BIND(f, XSetErrorHandler) && VTL_BIND(f, XSetIOErrorHandler) &&
                        VTL_BIND(f, XSetIOErrorExitHandler);
  // An incomplete library stays open, unused: nothing here is ever unloaded.
  if (!complete) return std::nullopt;
  return f;
}

std::optional<XResFunctions> load_xres(const char* soname) {
  void* library = open_library(soname);
  if (!library) return std::nullopt;
  XResFunctions f;
  const bool complete = VTL_BIND(f, XResQueryExtension) && VTL_BIND(f, XResQueryVersion) &&
                        VTL_BIND(f, XResQueryClientIds) && VTL_BIND(f, XResGetClientPid) &&
                        VTL_BIND(f, XResGetClientIdType) && VTL_BIND(f, XResClientIdsDestroy);
  if (!complete) return std::nullopt;
  return f;
}

#undef VTL_BIND

}  // namespace

X11Library load_x11_library(const char* xlib_soname, const char* xres_soname) {
  X11Library library;
  library.xlib = load_xlib(xlib_soname);
  // The extension's calls take libX11's display, so it is of no use alone.
  if (library.xlib) library.xres = load_xres(xres_soname);
  return library;
}

const X11Library& x11_library() {
  static const X11Library library = load_x11_library("libX11.so.6", "libXRes.so.1");
  return library;
}

}  // namespace vantrel
