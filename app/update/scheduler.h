#pragma once
// The update scheduler thread and the relaunch self-test thread; setup starts one
// of the two.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "app/update/background_update.h"
#include "platform/shell.h"

namespace vantrel {

// Body of the long-lived "vtl-update-scheduler" thread.
void update_scheduler_thread(ShellHandle app);

// Body of the relaunch self-test thread (VTL_RELAUNCH_SELFTEST).
void relaunch_self_test_thread(ShellHandle app);

// One check as the scheduler runs it: a handle of its own and the trigger.
using UpdateCheckFn = std::function<UpdateCheckOutcome(ShellHandle, const std::string&)>;

// Runs one background check to completion on the calling thread, inside the
// application's async runtime (its feed resolution goes to the runtime's blocking
// pool), blocking that thread for the whole check.
UpdateCheckOutcome block_on_runtime_check(const ShellHandle& app, const std::string& trigger);

// The wait before the next check and the new failure count, from the last outcome.
struct SchedulerStep {
  std::uint32_t failures = 0;
  std::chrono::seconds wait{0};
};
SchedulerStep next_wait(UpdateCheckOutcome outcome, std::uint32_t failures);

// The scheduler loop: 3 s, then a "launch" check, then a "periodic" check each time
// the wait chosen from the last outcome has passed by the wall clock (polled every
// 300 s through the handle's clock). Never returns.
[[noreturn]] void run_update_scheduler(ShellHandle app);
[[noreturn]] void run_update_scheduler(ShellHandle app, const UpdateCheckFn& check);

// 3 s through the handle's clock, then a relaunch. Never returns.
[[noreturn]] void relaunch_self_test(ShellHandle app);
[[noreturn]] void relaunch_self_test(ShellHandle app, const RelaunchFn& relaunch);

}  // namespace vantrel
