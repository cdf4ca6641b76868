#pragma once
// The steps the background and the manual update check share: asking the updater,
// reporting a failed install, and announcing an installed one before the relaunch.
// What each check prints and shows in the menu stays with the check.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/feeds/resolution.h"
#include "platform/shell.h"
#include "platform/updater.h"
#include "telemetry/event.h"

namespace vantrel {

// How long one updater request may take.
inline constexpr std::chrono::seconds kUpdaterRequestTimeout{300};

// The pause between announcing an installed update and relaunching, so the
// notification is seen.
inline constexpr std::chrono::milliseconds kPauseBeforeRelaunch{1200};

// An updater that asks its configured endpoint, then the resolution's endpoints, and
// installs only an archive the resolution's signed files list.
Updater updater_for_resolution(const ShellHandle& app, const FeedsResolution& resolution);

// A failed install: "update_failed" with its category followed by `extra`, then the
// exception report for that category. Returns the category.
std::string report_install_failure(const UpdaterError& error, std::vector<EventProperty> extra);

// An installed update: the notification, "update_installed" with "to_version"
// followed by `extra` (waiting a bounded time for it to be sent), the pause, then
// `relaunch`. Returns only when `relaunch` does.
void announce_install_and_relaunch(ShellHandle app, std::string_view version,
                                   std::vector<EventProperty> extra,
                                   const std::function<void(ShellHandle)>& relaunch);

}  // namespace vantrel
