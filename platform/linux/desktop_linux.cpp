// Linux: the workspace is the X11 display that DISPLAY names.
#include "platform/desktop.h"
#include "platform/linux/x11_workspace.h"

namespace vantrel {

std::shared_ptr<Workspace> make_workspace() { return std::make_shared<X11Workspace>(); }

}  // namespace vantrel
