#include "app/update/manual_update.h"

#include "localisation/i18n.h"

namespace vantrel {

void run_manual_update_check(ShellHandle app, std::string version, std::atomic<bool>& running) {
  (void)version;
  app.tray_get_item("check_updates").set_title(t("check_for_updates"));
  running.exchange(false);
}

}  // namespace vantrel
