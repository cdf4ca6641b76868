/*
 * Defines the one-check-at-a-time flag and the update entry points. Only the manual check acts: it
 * restores the menu title and releases the flag.
 */
#include "app/update_entry.h"

#include "localisation/i18n.h"

namespace vantrel {

std::atomic<bool> update_check_running{false};

void update_scheduler_thread(ShellHandle app) { (void)app; }

void relaunch_self_test_thread(ShellHandle app) { (void)app; }

void run_manual_update_check(ShellHandle app, std::string version, std::atomic<bool>& running) {
  (void)version;
  app.tray_get_item("check_updates").set_title(t("check_for_updates"));
  running.store(false);
}

}  // namespace vantrel
