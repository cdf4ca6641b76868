#pragma once
// The running applications of an X11 display, for the kill sweep.
//
// Supports: client windows from _NET_CLIENT_LIST when a window manager keeps it, else
// the mapped, non-override-redirect top-level windows (under a reparenting window
// manager, the client inside each frame, found by WM_STATE); grouping by process
// (_NET_WM_PID when WM_CLIENT_MACHINE names this host, else the X-Resource
// extension); the policy (regular with a normal, dialog or untyped window; accessory
// when every window is a dock, toolbar, menu, utility or splash); the identifier from
// the WM_CLASS instance and the name from its class; quit requests as
// _NET_CLOSE_WINDOW through the window manager when it supports it, else
// WM_DELETE_WINDOW to each window that takes it.
// Does not: reach windows of other hosts' clients, kill X connections
// (XKillClient), or recover a request that a broken connection swallowed (the call
// then answers an empty list or false and the next call connects again).
// Without DISPLAY, without a connection or without libX11 the list is empty; without
// libXRes, as without the extension.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace vantrel {

struct X11Library;

class X11Workspace : public Workspace {
 public:
  // Talks to `display_name`, or to the display DISPLAY names at each connection.
  // libX11 and libXRes are loaded at the first connection.
  explicit X11Workspace(std::optional<std::string> display_name = std::nullopt);
  // With these libraries instead of the process's (for tests of missing ones).
  X11Workspace(std::optional<std::string> display_name, X11Library library);
  ~X11Workspace() override;
  X11Workspace(const X11Workspace&) = delete;
  X11Workspace& operator=(const X11Workspace&) = delete;

  std::vector<RunningApplication> running_applications() override;
  bool terminate(std::int32_t pid) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel
