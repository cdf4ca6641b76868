#include "app/update/relaunch.h"

#include "platform/exit.h"

namespace vantrel {

void relaunch_app(ShellHandle app) {
  (void)app;
  exit_process(0);
}

}  // namespace vantrel
