/*
 * Builds the updater for one feeds resolution and reports how an install ended through telemetry.
 * The updater gets the resolution's endpoints, a fixed request timeout and one SHA-256 per signed
 * file. A failure is classified once; that category goes into the "update_failed" event and the
 * exception report, and is returned to the caller. A success shows the notification, sends its
 * event with a blocking send, pauses, then hands the shell handle to `relaunch`.
 */
#include "app/update/update_steps.h"

#include <utility>

#include "app/update/update_errors.h"
#include "telemetry/exception.h"
#include "telemetry/sender.h"

namespace vantrel {

Updater updater_for_resolution(const ShellHandle& app, const FeedsResolution& resolution) {
  Updater updater = updater_builder(app);
  updater_set_endpoints(updater, resolution.endpoints);
  updater_set_timeout(updater, kUpdaterRequestTimeout);
  // One digest per signed file, in the resolution's order. An empty signed list gives an empty
  // digest list.
  std::vector<std::string> sha256;
  for (const ReleaseFile& file : resolution.signed_files) sha256.push_back(file.sha256);
  updater_set_release_sha256(updater, std::move(sha256));
  return updater;
}

std::string report_install_failure(const UpdaterError& error, std::vector<EventProperty> extra) {
  // Classified once so that the event property, the exception report and the return value all
  // carry the same category.
  std::string category(classify_update_error(error.text));
  std::vector<EventProperty> properties{EventProperty{"category", category}};
  for (EventProperty& property : extra) properties.push_back(std::move(property));
  capture("update_failed", std::move(properties));
  capture_exception(update_failed_report(category));
  return category;
}

void announce_install_and_relaunch(ShellHandle app, std::string_view version,
                                   std::vector<EventProperty> extra,
                                   const std::function<void(ShellHandle)>& relaunch) {
  // Owned copy, because it is used twice. With version "0.4.20" the text reads "Updated to
  // v0.4.20. Restarting…".
  const std::string shown(version);
  app.show_notification("Vantrel updated", "Updated to v" + shown + ". Restarting…");
  std::vector<EventProperty> properties{EventProperty{"to_version", shown}};
  for (EventProperty& property : extra) properties.push_back(std::move(property));
  // Blocking, unlike the failure path's capture, so the event goes out (or the bounded wait runs
  // out) before the relaunch.
  capture_blocking("update_installed", std::move(properties));
  app.clock().sleep_for(kPauseBeforeRelaunch);
  // The handle is moved in, so `app` must not be used after this call.
  relaunch(std::move(app));
}

}  // namespace vantrel
