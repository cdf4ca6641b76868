#pragma once
// libX11 and the X-Resource extension's client library, opened when the workspace
// first needs a display rather than by the dynamic loader at start-up: a tray that
// never sweeps never maps them (nor libxcb, libXau, libXdmcp and libXext below them).
// The headers are kept for the types; every call goes through these tables.
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>

#include <optional>

namespace vantrel {

// The libX11 functions the workspace calls, with the headers' own types.
struct XlibFunctions {
  decltype(&::XOpenDisplay) XOpenDisplay = nullptr;
  decltype(&::XCloseDisplay) XCloseDisplay = nullptr;
  decltype(&::XInternAtoms) XInternAtoms = nullptr;
  decltype(&::XGetWindowProperty) XGetWindowProperty = nullptr;
  decltype(&::XQueryTree) XQueryTree = nullptr;
  decltype(&::XGetWindowAttributes) XGetWindowAttributes = nullptr;
  decltype(&::XSendEvent) XSendEvent = nullptr;
  decltype(&::XSync) XSync = nullptr;
  decltype(&::XFree) XFree = nullptr;
  decltype(&::XSetErrorHandler) XSetErrorHandler = nullptr;
  decltype(&::XSetIOErrorHandler) XSetIOErrorHandler = nullptr;
  decltype(&::XSetIOErrorExitHandler) XSetIOErrorExitHandler = nullptr;
};

// The X-Resource extension's functions.
struct XResFunctions {
  decltype(&::XResQueryExtension) XResQueryExtension = nullptr;
  decltype(&::XResQueryVersion) XResQueryVersion = nullptr;
  decltype(&::XResQueryClientIds) XResQueryClientIds = nullptr;
  decltype(&::XResGetClientPid) XResGetClientPid = nullptr;
  decltype(&::XResGetClientIdType) XResGetClientIdType = nullptr;
  decltype(&::XResClientIdsDestroy) XResClientIdsDestroy = nullptr;
};

// Each table is empty when its library could not be opened or lacks one of the
// functions: without libX11 there is no display, without libXRes no extension.
struct X11Library {
  std::optional<XlibFunctions> xlib;
  std::optional<XResFunctions> xres;
};

// libX11.so.6 and libXRes.so.1, opened at the first call from any thread and kept
// for the life of the process.
const X11Library& x11_library();

// Opens the libraries of these sonames (never closed), without remembering them;
// for tests of a missing library. A table stays empty when its soname is null.
X11Library load_x11_library(const char* xlib_soname, const char* xres_soname);

}  // namespace vantrel
