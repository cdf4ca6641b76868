/*
 * Runs the start-up sequence behind setup_app: restores a saved menu language, greets a first run
 * and enables autostart for it, syncs the check marks, then starts either the relaunch self-test
 * or the update scheduler. The first_run_done marker in the application data directory decides the
 * greeting; it is written after the notification, so a run that ends before then greets again next
 * time.
 */
#include "app/setup.h"

#include <string>

#include "app/autostart.h"
#include "app/tray_menu.h"
#include "app/update/scheduler.h"
#include "localisation/i18n.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/thread.h"
#include "telemetry/telemetry.h"

namespace vantrel {
namespace {

// A saved code not offered in the menu is ignored, so a stray file cannot set a language no item
// can check.
bool is_menu_language(std::string_view code) {
  for (const auto& entry : LANGUAGE_MENU_ENTRIES) {
    if (entry.code == code) return true;
  }
  return false;
}

void first_run(const ShellHandle& app, const std::filesystem::path& dir) {
  capture("app_installed", {});
  std::string message = t("first_run_menubar");
  if (auto manager = app.try_state<AutostartManager>()) {
    if (!autostart_on(*manager)) {
      if (auto enabled = autostart_enable(*manager)) {
        capture("autostart_enabled", {EventProperty{"trigger", "first_run"}});
      } else {
        print_stdout("❌ Couldn't enable start-at-login by default: " + enabled.error());
      }
    }
    // Asked again after the attempt, so the greeting mentions autostart only when it is really on.
    if (autostart_on(*manager)) message += " " + t("first_run_autostart");
  }
  app.show_notification("Vantrel", message);
  (void)create_dir_all(dir);
  (void)write_file(dir / "first_run_done", "1");
}

}  // namespace

std::optional<std::filesystem::path> language_file_path(const ShellHandle& app) {
  auto dir = app_data_dir(app.config().bundle_identifier);
  if (!dir) return std::nullopt;
  return *dir / "language";
}

Result<void> setup_app(const ShellHandle& app) {
  // The accessory activation policy has nothing to do on Linux: there is no Dock.
  capture("app_launched", {EventProperty{"locale", current_language()}});

  if (auto path = language_file_path(app)) {
    // Applied before sync_language_checks below, so the check mark lands on the restored language.
    if (auto code = read_state_file(*path); code && is_menu_language(*code)) {
      set_language(*code);
      retranslate_tray_menu(app);
    }
  }

  if (auto dir = app_data_dir(app.config().bundle_identifier)) {
    if (!path_exists(*dir / "first_run_done")) first_run(app, *dir);
  }

  sync_autostart_check(app);
  sync_language_checks(app);

  // Only the variable's presence matters; the self-test thread replaces the update scheduler for
  // this run.
  if (env_var_os("VTL_RELAUNCH_SELFTEST")) {
    print_stdout("🧪 Relaunch self-test: relaunching in 3 s.");
    spawn_thread([app] { relaunch_self_test_thread(app); });
  } else {
    // Without the scheduler this run just makes no background checks.
    if (auto started = try_spawn_thread([app] { update_scheduler_thread(app); },
                                        std::string("vtl-update-scheduler"));
        !started) {
      print_stdout("⚠️ Couldn't start the update scheduler: " + started.error());
    }
  }

  const std::string& version = app.config().version;
  app.tray_get_item("version_info").set_title(version_title(app));
  print_stdout("📦 Running version: v" + version);
  print_stdout("🌍 Detected language: " + current_language());
  return {};
}

}  // namespace vantrel
