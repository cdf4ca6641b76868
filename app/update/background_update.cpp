/*
 * Runs one unattended update check and installs and relaunches when the offered update is backed
 * by a signed release record. The public entry first claims the shared `update_check_running`
 * flag, so while a manual check holds it this returns AlreadyRunning at once. Otherwise
 * `check_and_install` resolves the feeds, asks the updater, compares the offered version with the
 * signed one and installs, turning each path into an outcome. Feed resolution and relaunch come
 * from `BackgroundUpdateSteps`, so tests can swap them.
 */
#include "app/update/background_update.h"

#include <chrono>
#include <utility>
#include <variant>

#include "app/feeds/resolution.h"
#include "app/update/relaunch.h"
#include "app/update/update_errors.h"
#include "app/update/update_steps.h"
#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/updater.h"
#include "telemetry/telemetry.h"

namespace vantrel {

using namespace std::chrono_literals;

std::atomic<bool> update_check_running{false};

bool claim_update_check() {
  bool expected = false;
  // The strong form cannot fail spuriously, so a false return always means another check holds the
  // flag, never a lost race against nothing.
  return update_check_running.compare_exchange_strong(expected, true, std::memory_order_seq_cst);
}

// Unconditional: whoever claimed the flag clears it, whatever its value.
void release_update_check() { update_check_running.exchange(false, std::memory_order_seq_cst); }

UpdateCheckOutcome run_background_update(ShellHandle app, const std::string& trigger) {
  BackgroundUpdateSteps steps;
  steps.resolve = resolve_update_feeds;
  // Adapts the two-argument `relaunch_app` to `InstalledRelaunchFn`; it never returns.
  steps.relaunch = [](ShellHandle h, const std::filesystem::path& bundle) {
    relaunch_app(std::move(h), bundle);
  };
  return run_background_update(std::move(app), trigger, steps);
}

namespace {

UpdateCheckOutcome check_and_install(ShellHandle& app, const std::string& trigger,
                                     const BackgroundUpdateSteps& steps) {
  const std::string current = app.config().version;
  capture("update_check", {EventProperty{"trigger", trigger}});

  FeedsResolution resolution = steps.resolve(app, trigger);

  Updater updater = updater_for_resolution(app, resolution);
  UpdaterCheckResult checked = updater_check(updater);

  // An unreachable updater counts as CheckFailed, so the scheduler backs off instead of waiting
  // the full no-update interval.
  if (const auto* error = std::get_if<UpdaterError>(&checked)) {
    print_stdout("ℹ️ Update check (" + trigger +
                 ") skipped (couldn't reach updater): " + error->text);
    return UpdateCheckOutcome::CheckFailed;
  }
  const PendingUpdate& update = std::get<PendingUpdate>(checked);
  if (!update.available) {
    print_stdout("✅ Update check (" + trigger + "): already on the latest version.");
    return UpdateCheckOutcome::NoUpdate;
  }
  // Offered "v1.2.3" matches signed "1.2.3" because leading 'v's are stripped; a missing signed
  // version never matches, so an unbacked offer becomes CheckFailed.
  if (!version_matches(resolution.signed_version, update.version)) {
    print_stdout("⚠️ Update check (" + trigger + "): v" + update.version +
                 " is not backed by a signed release record; ignored.");
    return UpdateCheckOutcome::CheckFailed;
  }

  print_stdout("✨ Update check (" + trigger + "): v" + update.version + " available (current v" +
               current + "); installing.");
  UpdaterInstallResult installed = update_download_and_install(updater, update);
  if (const auto* failed = std::get_if<UpdaterError>(&installed)) {
    print_stdout("❌ Background update install failed: " + failed->text);
    report_install_failure(*failed, {EventProperty{"trigger", trigger}});
    return UpdateCheckOutcome::InstallFailed;
  }

  // The flag stays claimed: the process ends here and the new one starts afresh.
  const std::filesystem::path bundle = std::get<std::filesystem::path>(std::move(installed));
  announce_install_and_relaunch(std::move(app), update.version, {EventProperty{"trigger", trigger}},
                                [&](ShellHandle h) { steps.relaunch(std::move(h), bundle); });
  // Reached only if the relaunch step comes back.
  panic("relaunch returned");
}

}  // namespace

UpdateCheckOutcome run_background_update(ShellHandle app, const std::string& trigger,
                                         const BackgroundUpdateSteps& steps) {
  if (!claim_update_check()) return UpdateCheckOutcome::AlreadyRunning;
  // `app` is passed by reference so the install path can move it into the relaunch.
  UpdateCheckOutcome outcome = check_and_install(app, trigger, steps);
  release_update_check();
  return outcome;
}

}  // namespace vantrel
