#include "app/update/scheduler.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "app/update/relaunch.h"
#include "platform/fatal.h"
#include "platform/runtime.h"

namespace vantrel {

using namespace std::chrono_literals;

namespace {

constexpr std::chrono::seconds kStartDelay = 3s;
constexpr std::chrono::seconds kPoll = 300s;
constexpr std::chrono::seconds kNoUpdateWait = 21'600s;
constexpr std::chrono::seconds kInstallFailedWait = 86'400s;
constexpr std::chrono::seconds kAlreadyRunningWait = 900s;
constexpr std::chrono::seconds kBackoffBase = 900s;
constexpr std::chrono::seconds kBackoffCap = 21'600s;
constexpr std::uint32_t kMaxExponent = 10;

// True once `wait` has passed since `started` by the wall clock, or the clock reads
// earlier than `started` (it was set back).
bool wait_over(Clock& clock, std::chrono::system_clock::time_point started,
               std::chrono::seconds wait) {
  const auto now = clock.wall_now();
  if (now < started) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(now - started) >= wait;
}

}  // namespace

SchedulerStep next_wait(UpdateCheckOutcome outcome, std::uint32_t failures) {
  switch (outcome) {
    case UpdateCheckOutcome::NoUpdate:
      return {0, kNoUpdateWait};
    case UpdateCheckOutcome::CheckFailed: {
      if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
      // The exponent is capped before the product, so a saturated count cannot overflow.
      const std::uint32_t k = std::min(failures - 1, kMaxExponent);
      return {failures, std::min(kBackoffBase * (std::int64_t{1} << k), kBackoffCap)};
    }
    case UpdateCheckOutcome::InstallFailed:
      return {0, kInstallFailedWait};
    case UpdateCheckOutcome::AlreadyRunning:
      return {failures, kAlreadyRunningWait};
  }
  return {failures, kAlreadyRunningWait};
}

UpdateCheckOutcome block_on_runtime_check(const ShellHandle& app, const std::string& trigger) {
  if (!app.services().runtime) panic("the application has no async runtime");
  // The check runs to completion here, on the scheduler's own thread, and hands only
  // its feed resolution to the runtime's blocking pool. A worker would take the check
  // off this thread, and a fatal error inside it would then be reported under the
  // worker's name instead of the scheduler's.
  return run_background_update(app, trigger);
}

void run_update_scheduler(ShellHandle app) {
  run_update_scheduler(std::move(app), block_on_runtime_check);
}

void run_update_scheduler(ShellHandle app, const UpdateCheckFn& check) {
  Clock& clock = app.clock();
  clock.sleep_for(kStartDelay);
  const char* trigger = "launch";
  std::uint32_t failures = 0;
  for (;;) {
    const auto started = clock.wall_now();
    const UpdateCheckOutcome outcome = check(app, trigger);
    const SchedulerStep step = next_wait(outcome, failures);
    failures = step.failures;
    while (!wait_over(clock, started, step.wait)) clock.sleep_for(kPoll);
    trigger = "periodic";
  }
}

void relaunch_self_test(ShellHandle app) {
  relaunch_self_test(std::move(app), [](ShellHandle h) { relaunch_app(std::move(h)); });
}

void relaunch_self_test(ShellHandle app, const RelaunchFn& relaunch) {
  app.clock().sleep_for(kStartDelay);
  relaunch(std::move(app));
  panic("relaunch returned");
}

void update_scheduler_thread(ShellHandle app) { run_update_scheduler(std::move(app)); }

void relaunch_self_test_thread(ShellHandle app) { relaunch_self_test(std::move(app)); }

}  // namespace vantrel
