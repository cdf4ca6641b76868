/*
 * Finishes a sweep: sends its telemetry events, builds the notification text from translated
 * strings, counts the sweep in a file under the application data directory and, once the count
 * reaches 3, adds the recommendation ask once before the notification is shown. The counter file
 * and the "ask_done" marker are touched here only while the process-wide mutex is held, and any
 * file error just ends that step.
 */
#include "core/sweep_report.h"

#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>

#include "localisation/i18n.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "telemetry/telemetry.h"

namespace vantrel {

namespace {

// One process-wide turn for the read-increment-write of "sweeps" and the decision on
// "ask_done", so two overlapping sweeps count as two and show the ask at most once.
std::mutex& sweep_counter_mutex() {
  static std::mutex m;
  return m;
}

// A missing file, or text that is not a decimal within the uint32 range, counts as no earlier
// sweep and yields 1. The count saturates, so a stored 4294967295 stays 4294967295 instead of
// wrapping to 0.
std::uint32_t next_sweep_count(const std::filesystem::path& file) {
  constexpr std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
  auto text = read_text_file(file);
  if (!text) return 1;
  auto stored = parse_unsigned_decimal(trim_unicode_whitespace(*text), max);
  if (!stored) return 1;
  auto value = static_cast<std::uint32_t>(*stored);
  return value == max ? max : value + 1;
}

}  // namespace

void report_sweep(const SweepResult& result) {
  capture("kill_sweep", {
                            {"closed_count", static_cast<std::uint64_t>(result.closed_count)},
                            {"force_closed", static_cast<std::uint64_t>(result.force_closed)},
                            {"finder_windows", result.finder_windows},
                            {"session_ended", static_cast<std::uint64_t>(result.session_ended)},
                        });
  if (result.survivors > 0) {
    capture("sweep_anomaly", {
                                 {"category", "survivor_after_force"},
                                 {"count", static_cast<std::uint64_t>(result.survivors)},
                             });
  }
}

std::string build_sweep_message(const SweepResult& result) {
  std::string text = replace_all(t("closed_apps"), "{count}", std::to_string(result.closed_count));
  if (result.finder_windows > 0) {
    text += ' ';
    text +=
        replace_all(t("closed_finder_windows"), "{count}", std::to_string(result.finder_windows));
  }
  return text;
}

void record_sweep_and_maybe_ask(const ShellHandle& shell, std::string& text) {
  std::lock_guard<std::mutex> turn(sweep_counter_mutex());
  const auto dir = app_data_dir(shell.config().bundle_identifier);
  if (!dir) return;
  if (path_exists(*dir / "ask_done")) return;
  const std::uint32_t count = next_sweep_count(*dir / "sweeps");
  // The directory is created only after the read, so a first sweep on a fresh machine finds no
  // file and writes 1.
  if (!create_dir_all(*dir)) return;
  if (!write_file(*dir / "sweeps", std::to_string(count))) return;
  // Example: a stored "2" gives 3, which is written and passes on to the ask; a stored "1" gives 2
  // and ends here.
  if (count < 3) return;
  // The ask is added only after the marker is written, so a failed write keeps the ask back for a
  // later sweep.
  if (!write_file(*dir / "ask_done", "1")) return;
  text += "\n\n";
  text += replace_all(t("ask_recommend"), "{url}", RECOMMENDATION_PAGE_URL);
  capture("ask_shown", {});
}

void run_sweep_report(const ShellHandle& shell, const SweepResult& result) {
  report_sweep(result);
  std::string text = build_sweep_message(result);
  record_sweep_and_maybe_ask(shell, text);
  shell.show_notification(std::string(SWEEP_NOTIFICATION_TITLE), text);
}

}  // namespace vantrel
