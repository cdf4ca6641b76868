/*
 * Dispatches each menu click by item id to one small action; an id matching no branch does
 * nothing. Actions that change autostart or language refresh the check marks afterwards, and the
 * update check is claimed on the main thread before being handed to the async runtime.
 */
#include "app/menu_events.h"

#include <string>

#include "app/autostart.h"
#include "app/setup.h"
#include "app/tray_menu.h"
#include "app/update/background_update.h"
#include "app/update/manual_update.h"
#include "core/feedback_link.h"
#include "core/sweep.h"
#include "localisation/i18n.h"
#include "platform/console.h"
#include "platform/exit.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/restart.h"
#include "platform/runtime.h"
#include "platform/thread.h"
#include "telemetry/telemetry.h"

namespace vantrel {
namespace {

// Language items carry ids "lang_<code>"; what follows the prefix is the code passed to
// set_language.
constexpr std::string_view kLanguagePrefix = "lang_";

// The blocking capture lets the event go out before exit_process ends the process with status 0.
void quit() {
  capture_blocking("app_quit", {});
  exit_process(0);
}

// Each click gets its own sweep thread holding a copy of the handle, so the main loop returns at
// once.
void kill_all(const ShellHandle& app) {
  spawn_thread([app] { kill_sweep_thread_main(app); });
}

// Without a registered AutostartManager the click does nothing, not even a check-mark refresh.
void toggle_autostart(const ShellHandle& app) {
  auto manager = app.try_state<AutostartManager>();
  if (!manager) return;
  const bool was_on = autostart_on(*manager);
  const char* verb = was_on ? "disable" : "enable";
  Result<void> changed = was_on ? autostart_disable(*manager) : autostart_enable(*manager);
  if (!changed) {
    print_stdout(std::string("❌ Failed to ") + verb + " auto-start: " + changed.error());
    app.show_notification("Vantrel", std::string("Couldn't ") + verb + " start-at-login.");
  }
  // Runs after success and failure alike, so the check mark shows the real state rather than the
  // toggled intent.
  sync_autostart_check(app);
  // The event reports the state after the attempt, so a failed enable reads "disabled".
  capture(autostart_on(*manager) ? "autostart_enabled" : "autostart_disabled",
          {EventProperty{"trigger", "menu"}});
}

void check_updates(const ShellHandle& app) {
  print_stdout("🔍 Checking for updates...");
  // The claim is taken before the spawn; a click while it is held only prints a note and reports
  // no event.
  if (!claim_update_check()) {
    print_stdout("ℹ️ An update check is already running.");
    return;
  }
  capture("update_check", {EventProperty{"trigger", "manual"}});
  // Copied so the background task owns its own version string after this handler returns.
  const std::string version = app.config().version;
  print_stdout("📦 Current version: v" + version);
  app.tray_get_item("check_updates").set_title(t("checking_for_updates"));
  spawn_on_runtime(app,
                   [app, version] { run_manual_update_check(app, version, update_check_running); });
  print_stdout("ℹ️ Update check initiated in background");
}

void send_feedback(const ShellHandle& app) {
  const std::string url =
      build_feedback_url(app.config().version, current_language(), persistent_distinct_id());
  capture("feedback_opened", {});
  // The opener beside the executable stands where "/usr/bin/open" does on macOS. Not
  // waited for; a program that cannot be started is ignored.
  if (auto opener = opener_program()) (void)start_detached(opener->string(), {url});
}

// The code is saved to the language file that setup_app reads on the next start; that write is
// best effort, so a failure only loses the choice across restarts.
void change_language(const ShellHandle& app, std::string code) {
  set_language(code);
  if (auto path = language_file_path(app)) {
    (void)create_dir_all(path->parent_path());
    (void)write_file(*path, code);
  }
  // Titles are retranslated first, then the check marks move to the new language.
  retranslate_tray_menu(app);
  sync_language_checks(app);
  capture("language_changed", {EventProperty{"locale", code}});
  print_stdout("🌍 Language switched to: " + code);
}

}  // namespace

// A click on the icon itself carries no item id; ids are compared in order and the first match
// wins.
void handle_tray_event(const ShellHandle& app, TrayEvent event) {
  if (!event.item_id) return;  // a click on the icon itself
  const std::string& id = *event.item_id;
  if (id == "quit") {
    quit();
  } else if (id == "kill_all") {
    kill_all(app);
  } else if (id == "auto_start") {
    toggle_autostart(app);
  } else if (id == "version_info") {
    print_stdout("📦 Current version: v" + app.config().version);
  } else if (id == "check_updates") {
    check_updates(app);
  } else if (id == "send_feedback") {
    send_feedback(app);
  } else if (id.starts_with(kLanguagePrefix)) {
    change_language(app, id.substr(kLanguagePrefix.size()));
  }
}

// Same handling, under the name passed to on_tray_event when the application is built.
void forward_tray_event(const ShellHandle& app, TrayEvent event) {
  handle_tray_event(app, std::move(event));
}

}  // namespace vantrel
