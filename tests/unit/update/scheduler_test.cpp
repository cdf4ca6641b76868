#include "app/update/scheduler.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/fake_clock.h"
#include "platform/fake/fake_shell.h"
#include "platform/fatal.h"
#include "platform/runtime.h"
#include "platform/thread.h"
#include "platform/updater.h"
#include "tests/support/temp_dir.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using Outcome = UpdateCheckOutcome;

// Thrown by the scripted check once its script is used up: the only way out of the
// scheduler's loop.
struct ScriptDone {};

struct CheckCall {
  std::string trigger;
  std::chrono::steady_clock::time_point mono;  // real time passed, whatever the wall clock says
};

// Drives `run_update_scheduler` on a fake clock: each check answers the next outcome
// of the script (taking `check_duration` of clock time), and the run ends when the
// script is used up.
class Scheduler : public ::testing::Test {
 protected:
  Scheduler() : shell_(fake::make_fake_shell(Menu{})) { shell_.services->clock = clock_; }

  std::vector<CheckCall> run(std::vector<Outcome> script,
                             std::chrono::seconds check_duration = 0s) {
    std::vector<CheckCall> calls;
    std::size_t next = 0;
    UpdateCheckFn check = [&](ShellHandle, const std::string& trigger) {
      calls.push_back({trigger, clock_->monotonic_now()});
      if (next == script.size()) throw ScriptDone{};
      clock_->advance(check_duration);
      return script[next++];
    };
    EXPECT_THROW(run_update_scheduler(shell_.handle, check), ScriptDone);
    return calls;
  }

  // The real time between the starts of consecutive checks, in seconds.
  static std::vector<long> gaps(const std::vector<CheckCall>& calls) {
    std::vector<long> out;
    for (std::size_t i = 1; i < calls.size(); ++i) {
      out.push_back(
          std::chrono::duration_cast<std::chrono::seconds>(calls[i].mono - calls[i - 1].mono)
              .count());
    }
    return out;
  }

  std::shared_ptr<fake::FakeClock> clock_ = std::make_shared<fake::FakeClock>();
  fake::FakeShell shell_;
};

TEST_F(Scheduler, FirstCheckThreeSecondsAfterStartWithLaunchThenPeriodic) {
  auto calls = run({Outcome::NoUpdate, Outcome::AlreadyRunning});
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(clock_->sleeps().front(), 3s);
  EXPECT_EQ(calls[0].mono, std::chrono::steady_clock::time_point(3s));
  EXPECT_EQ(calls[0].trigger, "launch");
  EXPECT_EQ(calls[1].trigger, "periodic");
  EXPECT_EQ(calls[2].trigger, "periodic");
}

TEST_F(Scheduler, WaitsFollowTheOutcomes) {
  const auto CF = Outcome::CheckFailed;
  const auto NU = Outcome::NoUpdate;
  const auto IF = Outcome::InstallFailed;
  const auto AR = Outcome::AlreadyRunning;
  const struct {
    const char* name;
    std::vector<Outcome> script;
    std::vector<long> waits;
  } cases[] = {
      {"back-off",
       {CF, CF, CF, CF, CF, CF, CF, CF},
       {900, 1800, 3600, 7200, 14400, 21600, 21600, 21600}},
      {"already running keeps the count", {CF, AR, CF}, {900, 900, 1800}},
      {"no update resets the count", {CF, CF, NU, CF}, {900, 1800, 21600, 900}},
      {"failed install resets the count", {CF, IF, CF}, {900, 86400, 900}},
      {"already running first", {AR, AR, NU}, {900, 900, 21600}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto calls = run(c.script);
    EXPECT_EQ(gaps(calls), c.waits);
  }
}

TEST(SchedulerWait, FailureCountSaturates) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  SchedulerStep at_max = next_wait(Outcome::CheckFailed, kMax);
  EXPECT_EQ(at_max.failures, kMax);
  EXPECT_EQ(at_max.wait, 21600s);
  SchedulerStep to_max = next_wait(Outcome::CheckFailed, kMax - 1);
  EXPECT_EQ(to_max.failures, kMax);
  EXPECT_EQ(to_max.wait, 21600s);
  EXPECT_EQ(next_wait(Outcome::AlreadyRunning, kMax).failures, kMax);
  // Past the exponent's cap of 10 the product stays bounded.
  EXPECT_EQ(next_wait(Outcome::CheckFailed, 11).wait, 21600s);
}

TEST_F(Scheduler, WaitCountsFromTheStartOfTheCheck) {
  // A 10 s check with a 900 s wait: the next check at the first poll after 900 s.
  auto calls = run({Outcome::CheckFailed}, 10s);
  EXPECT_EQ(gaps(calls), std::vector<long>{910});
}

TEST_F(Scheduler, CheckLongerThanItsWaitIsFollowedAtOnce) {
  auto calls = run({Outcome::CheckFailed}, 1000s);
  EXPECT_EQ(gaps(calls), std::vector<long>{1000});
  // Only the start delay was slept: no poll between the two checks.
  EXPECT_EQ(clock_->sleeps(), std::vector<std::chrono::nanoseconds>{3s});
}

TEST_F(Scheduler, WallClockJumps) {
  const struct {
    const char* name;
    std::chrono::seconds at;     // real time into the 6-hour wait, between two polls
    std::chrono::seconds shift;  // added to the wall clock then
    long next_check_after;       // real seconds from the first check's start
  } cases[] = {
      {"set back before the check began", 1800s, -3600s, 2100},
      {"set back within the wait", 7200s, -3600s, 25200},
      {"forward by less than the wait", 3600s, 3600s, 18000},
      {"forward by the whole wait", 600s, 21600s, 900},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_ = std::make_shared<fake::FakeClock>();
    shell_.services->clock = clock_;
    bool shifted = false;
    clock_->on_sleep([&](std::chrono::nanoseconds) {
      // The check takes no time and began right after the 3 s start delay; the
      // clock is set during the sleep in which real time passes `at`.
      const auto since_start = clock_->monotonic_now() - std::chrono::steady_clock::time_point(3s);
      if (!shifted && since_start > c.at) {
        clock_->set_wall(clock_->wall_now() + c.shift);
        shifted = true;
      }
    });
    auto calls = run({Outcome::NoUpdate});
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(shifted);
    EXPECT_EQ(gaps(calls), std::vector<long>{c.next_check_after});
    clock_->on_sleep(nullptr);
  }
}

TEST_F(Scheduler, SelfTestRelaunchesThreeSecondsLater) {
  std::optional<std::chrono::steady_clock::time_point> relaunched_at;
  EXPECT_THROW(relaunch_self_test(shell_.handle,
                                  [&](ShellHandle) {
                                    relaunched_at = clock_->monotonic_now();
                                    throw ScriptDone{};
                                  }),
               ScriptDone);
  ASSERT_TRUE(relaunched_at);
  EXPECT_EQ(*relaunched_at, std::chrono::steady_clock::time_point(3s));
}

// An updater whose check is a fatal error.
class BrokenUpdater final : public UpdaterBackend {
 public:
  UpdaterCheckResult check(const UpdaterRequest&) override { panic("the updater broke"); }
  UpdaterInstallResult download_and_install(const UpdaterRequest&, const PendingUpdate&) override {
    return std::filesystem::path("/Applications/Vantrel.app");
  }
};

// A fatal error inside a scheduled check is the scheduler thread's: the check runs on
// it, not on a worker of the runtime.
TEST(SchedulerThread, AFatalErrorInsideACheckIsReportedUnderTheSchedulersName) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempDir home;
  testing::ScopedEnv home_env("HOME", home.path().string());
  testing::ScopedEnv ci("CI", std::string("1"));
  EXPECT_DEATH(
      {
        auto shell = fake::make_fake_shell(Menu{});
        shell.services->clock = std::make_shared<fake::FakeClock>();
        shell.services->updater = std::make_shared<BrokenUpdater>();
        auto runtime = std::make_shared<AsyncRuntime>(1, 1);
        // The feed resolution is cancelled before it runs, so the check goes straight
        // on to the updater with the built-in feeds and fetches nothing.
        runtime->drop_next_blocking_task_for_testing();
        shell.services->runtime = runtime;
        spawn_thread([app = shell.handle] { update_scheduler_thread(app); },
                     std::string("vtl-update-scheduler"));
        for (;;) std::this_thread::sleep_for(1s);
      },
      "thread 'vtl-update-scheduler' panicked at .*\nthe updater broke");
}

}  // namespace
}  // namespace vantrel
