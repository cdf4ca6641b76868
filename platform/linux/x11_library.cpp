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

// Resolves `name` from the open `library` into the member of table `f` of that name.
#define VTL_BIND(name) bind(library, #name, f.name)

std::optional<XlibFunctions> load_xlib(const char* soname) {
  void* library = open_library(soname);
  if (!library) return std::nullopt;
  XlibFunctions f;
  const bool complete =
      VTL_BIND(XOpenDisplay) && VTL_BIND(XCloseDisplay) && VTL_BIND(XInternAtoms) &&
      VTL_BIND(XGetWindowProperty) && VTL_BIND(XQueryTree) && VTL_BIND(XGetWindowAttributes) &&
      VTL_BIND(XSendEvent) && VTL_BIND(XSync) && VTL_BIND(XFree) && VTL_BIND(XSetErrorHandler) &&
      VTL_BIND(XSetIOErrorHandler) && VTL_BIND(XSetIOErrorExitHandler);
  // An incomplete library stays open, unused: nothing here is ever unloaded.
  if (!complete) return std::nullopt;
  return f;
}

std::optional<XResFunctions> load_xres(const char* soname) {
  void* library = open_library(soname);
  if (!library) return std::nullopt;
  XResFunctions f;
  const bool complete = VTL_BIND(XResQueryExtension) && VTL_BIND(XResQueryVersion) &&
                        VTL_BIND(XResQueryClientIds) && VTL_BIND(XResGetClientPid) &&
                        VTL_BIND(XResGetClientIdType) && VTL_BIND(XResClientIdsDestroy);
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
