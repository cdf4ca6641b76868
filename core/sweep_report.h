#pragma once
// What a sweep reports when it is done: telemetry events, the result notification's
// text in the current language, the sweep counter with the once-only recommendation
// ask, and the notification. Nothing here can fail the sweep; every error is dropped.
#include <string>
#include <string_view>

#include "core/sweep.h"
#include "platform/build_settings.h"
#include "platform/shell.h"

namespace vantrel {

// Named in the recommendation ask.
inline const std::string_view& RECOMMENDATION_PAGE_URL = settings::recommend_url;

inline constexpr std::string_view SWEEP_NOTIFICATION_TITLE = "Vantrel";

// "kill_sweep", and "sweep_anomaly" when processes outlived SIGKILL.
void report_sweep(const SweepResult& result);

// "closed_apps", and after one blank "closed_finder_windows" when windows were closed.
std::string build_sweep_message(const SweepResult& result);

// Counts the sweep in "sweeps" under the application data directory and, on the
// third counted sweep (or the first later one whose write of "ask_done" succeeds),
// appends the recommendation ask to `text` and reports "ask_shown". Once "ask_done"
// exists nothing is counted any more. Overlapping sweeps take turns here.
void record_sweep_and_maybe_ask(const ShellHandle& shell, std::string& text);

// The four steps above in order, ending with the notification titled "Vantrel".
void run_sweep_report(const ShellHandle& shell, const SweepResult& result);

}  // namespace vantrel
