// The sweep against a scripted workspace, with real child processes as targets.
#include "core/sweep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/ptrace.h>

#include <condition_variable>
#include <csignal>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "localisation/i18n.h"
#include "platform/signals.h"
#include "tests/support/telemetry_testing.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/core/sweep_fixture.h"
#include "tests/unit/core/test_children.h"

namespace vantrel {
namespace {

using testing::app;
using testing::FakeShell;
using testing::lines_of;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TestChildren;

// Runs one sweep with HOME in a fresh directory and CI set; returns its stderr lines.
struct SweepRun {
  // HOME must be set after the temporary directory is made, which member order guarantees.
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv ci{"CI", std::string("1")};

  std::vector<std::string> run(const FakeShell& shell) {
    ::testing::internal::CaptureStderr();
    run_kill_sweep(shell.handle());
    // The sweep reports on stderr; lines_of splits the capture into lines for exact matching.
    return lines_of(::testing::internal::GetCapturedStderr());
  }
};

std::vector<std::int32_t> pids_of(const SweepTargets& targets) {
  std::vector<std::int32_t> pids;
  for (const auto& t : targets) pids.push_back(t.pid());
  return pids;
}

// Among Regular apps, a bundle id or name blocks the target when it matches a reserved value whole
// after ASCII case folding. So "COM.APPLE.FINDER" and "FINDER" are dropped, while
// "com.apple.finder2" and "Finder 2" stay. Targets keep the listing order.
TEST(CollectSweepTargets, AppliesThePolicyPidAndExclusionTestsInListingOrder) {
  TestChildren children;
  struct Row {
    std::optional<std::string> bundle_id;
    std::optional<std::string> name;
    ActivationPolicy policy;
    bool target;
  };
  const std::vector<Row> rows = {
      {"com.example.editor", "Editor", ActivationPolicy::Regular, true},
      {"COM.APPLE.FINDER", "Files", ActivationPolicy::Regular, false},
      {"com.apple.finder2", "Files", ActivationPolicy::Regular, true},
      {"com.apple.find", "Files", ActivationPolicy::Regular, true},
      {"Com.Vantrel.App", "Other", ActivationPolicy::Regular, false},
      {"org.example", "FINDER", ActivationPolicy::Regular, false},
      {"org.example", "Finder 2", ActivationPolicy::Regular, true},
      {"org.example", "VANTREL", ActivationPolicy::Regular, false},
      {"org.example", "vantrel-helper", ActivationPolicy::Regular, true},
      // Text ends at the first NUL, so this name is "Finder".
      {"org.example", std::string("Finder\0x", 8), ActivationPolicy::Regular, false},
      // Invalid UTF-8 becomes U+FFFD and matches nothing.
      {"com.apple.finder\xff", "Finder\xff", ActivationPolicy::Regular, true},
      // Unicode case folding does not apply: only ASCII letters fold.
      {"org.example", "\xC6\x91inder", ActivationPolicy::Regular, true},
      {std::nullopt, std::nullopt, ActivationPolicy::Regular, true},
      {"org.example.agent", "Agent", ActivationPolicy::Accessory, false},
      {"org.example.daemon", "Daemon", ActivationPolicy::Prohibited, false},
  };
  std::vector<RunningApplication> apps;
  std::vector<std::int32_t> expected;
  for (const Row& row : rows) {
    // Each row gets a live child, so its pid names a real process that collection can open.
    pid_t pid = children.spawn_sleeper();
    ASSERT_GT(pid, 0);
    apps.push_back(app(pid, row.bundle_id, row.name, row.policy));
    if (row.target) expected.push_back(pid);
  }
  // The test process, pid 1, and zero and negative pids are listed last and must all be left out,
  // so none of them appears in expected.
  const std::int32_t own = current_pid();
  apps.push_back(app(own, "com.example.odd", "Odd"));  // the utility itself
  apps.push_back(app(1, "com.example.init", "Init"));
  apps.push_back(app(0, "com.example.zero", "Zero"));
  apps.push_back(app(-7, "com.example.negative", "Negative"));

  fake::FakeWorkspace workspace(apps);
  SweepTargets targets = collect_sweep_targets(workspace, own);
  EXPECT_EQ(pids_of(targets), expected);
  // Every target holds an opened process, and collecting alone asks no application to quit.
  for (const auto& t : targets) EXPECT_TRUE(t.holds_process());
  EXPECT_TRUE(workspace.asked().empty());
}

TEST(NsStringToString, ConvertsAbsentNulAndInvalidBytes) {
  // Absent and empty give "", and text stops at the first NUL. Each bad byte becomes U+FFFD (EF BF
  // BD), and a cut-off sequence like E2 82 becomes a single U+FFFD. Valid UTF-8 such as "café"
  // passes through.
  const std::vector<std::pair<std::optional<std::string>, std::string>> rows = {
      {std::nullopt, ""},
      {std::string(), ""},
      {"Editor", "Editor"},
      {std::string("ab\0cd", 5), "ab"},
      {"a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(nsstring_to_string(in), out);
}

TEST(RunKillSweep, WithNoTargetsWritesOnlyTheFixedLines) {
  SweepRun run;
  FakeShell shell;
  const std::int32_t own = current_pid();
  // Only the test's own process is listed: a sweep that wrongly took it would end
  // the test, not reach anyone else.
  shell.workspace->set_applications({app(own, "com.example.odd", "Odd")});
  // Even with nothing to close, the sweep prints its fixed progress and closing lines and shows
  // one notification.
  const auto lines = run.run(shell);
  EXPECT_THAT(lines, ::testing::ElementsAre("🚨 KILLING ALL APPLICATIONS! 🚨",
                                            "🔄 Sending graceful quit (SIGTERM) to 0 app(s)...",
                                            "⏳ Waiting up to 2 seconds for graceful shutdown...",
                                            "💀 Force killing any remaining applications...",
                                            "✅ macOS Vantrel complete. Closed 0 application(s).",
                                            "✅ Complete. Closed 0 application(s)."));
  ASSERT_EQ(shell.notifier->shown().size(), 1U);
  EXPECT_EQ(shell.notifier->shown()[0].title, "Vantrel");
  EXPECT_EQ(shell.notifier->shown()[0].app_name, "com.vantrel.app");
  // The count of running sweeps is back at zero once the sweep returns.
  EXPECT_EQ(active_sweep_count.load(), 0U);
}

TEST(RunKillSweep, AsksOnlyTargetsStillThereButSignalsAndCountsAll) {
  SweepRun run;
  TestChildren children;
  FakeShell shell;
  const pid_t polite = children.spawn_sleeper();
  const pid_t vanished = children.spawn_sleeper();
  const pid_t exited = children.spawn_sleeper();
  // This child ignores SIGTERM, so only the force-kill step can end it.
  const pid_t stubborn = children.spawn_sleeper(/*ignore_term=*/true);
  // Waits until the shell's trap is in place; a SIGTERM before that would end it by SIGTERM with
  // no force kill.
  ASSERT_TRUE(testing::wait_until_ignores_sigterm(stubborn));
  shell.workspace->set_applications({app(polite, "org.a", "A"), app(vanished, "org.b", "B"),
                                     app(exited, "org.c", "C"), app(stubborn, "org.d", "D")});
  // The application object is gone but the process lives on: not asked, still signalled.
  shell.workspace->vanish(vanished);
  // `exited` ends after the listing and before its own quit request.
  shell.workspace->on_terminate([&](std::int32_t pid) {
    if (pid == polite) {
      children.signal(exited, SIGKILL);
      // Waiting for the reaper means `exited` is truly gone before the sweep reaches its quit
      // request, so it is not asked.
      children.wait_exit(exited, std::chrono::seconds(5));
    }
  });

  const auto lines = run.run(shell);
  const std::string pid_line = "   🔪 Force killing PID " + std::to_string(stubborn);
  // Only polite and stubborn are asked, yet SIGTERM and the closed count cover all four listed
  // targets, and only stubborn gets a force-kill line.
  EXPECT_THAT(lines, ::testing::ElementsAre(
                         "🚨 KILLING ALL APPLICATIONS! 🚨", "🍎 Asked 2 app(s) to quit gracefully...",
                         "🔄 Sending graceful quit (SIGTERM) to 4 app(s)...",
                         "⏳ Waiting up to 2 seconds for graceful shutdown...",
                         "💀 Force killing any remaining applications...", pid_line,
                         "✅ macOS Vantrel complete. Closed 4 application(s).",
                         "✅ Complete. Closed 4 application(s)."));
  EXPECT_EQ(shell.workspace->asked(), (std::vector<std::int32_t>{polite, stubborn}));
  for (pid_t pid : {polite, vanished, exited, stubborn}) {
    auto status = children.wait_exit(pid, std::chrono::seconds(5));
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFSIGNALED(*status));
    // The expected end per child is: stubborn by the force kill, exited by the test's own SIGKILL,
    // and the other two by SIGTERM.
    EXPECT_EQ(WTERMSIG(*status), pid == stubborn ? SIGKILL : pid == exited ? SIGKILL : SIGTERM);
  }
}

TEST(RunKillSweep, ATargetQuittingWithinTheGracePeriodIsNotForceKilled) {
  SweepRun run;
  TestChildren children;
  FakeShell shell;
  // Takes about 1.2 s to quit once it got SIGTERM: inside the 2-second grace period.
  const pid_t slow = children.spawn(
      {"/bin/sh", "-c", "trap '/bin/sleep 1.2; exit 0' TERM; while :; do /bin/sleep 0.05; done"});
  // Waiting for the trap keeps an early SIGTERM from ending the shell before it can delay its
  // exit.
  ASSERT_TRUE(testing::wait_until_catches_sigterm(slow));
  shell.workspace->set_applications({app(slow, "org.slow", "Slow")});

  const auto lines = run.run(shell);
  EXPECT_THAT(lines, ::testing::Not(::testing::Contains(::testing::HasSubstr("🔪"))));
  const auto status = children.wait_exit(slow, std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value());
  // Exit status 0 shows the trap ran to the end; a force kill would show here as SIGKILL.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
}

TEST(RunKillSweep, ASingleTargetOutlivingSigkillIsWaitedForAndReported) {
  // A child traced with exit stops is held at its exit by SIGKILL until its tracer lets
  // it go: a process of our own that outlives SIGKILL for as long as the test wants.
  const pid_t held = ::fork();
  if (held == 0) {
    for (;;) ::pause();
  }
  ASSERT_GT(held, 0);
  // Runs on every exit from the test, skips and failed assertions included. It sends SIGKILL, then
  // reaps while detaching at each stop, so a child held at its exit is let go and collected.
  struct Release {
    pid_t pid;
    ~Release() {
      ::kill(pid, SIGKILL);
      int status = 0;
      while (::waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
        ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
      }
    }
  } release{held};
  // PTRACE_O_TRACEEXIT makes the child stop at its exit, where SIGKILL leaves it held; where
  // tracing is not allowed, the test is skipped.
  if (::ptrace(PTRACE_SEIZE, held, nullptr, PTRACE_O_TRACEEXIT) != 0) {
    GTEST_SKIP() << "cannot trace a child here";
  }

  TempDir home;
  ScopedEnv home_env("HOME", home.path().string());
  ScopedEnv no_ci("CI", std::nullopt);
  telemetry_testing::ensure_test_telemetry();
  telemetry_testing::ScopedCaptureRecorder events;
  FakeShell shell;
  shell.workspace->set_applications({app(held, "org.held", "Held")});
  ::testing::internal::CaptureStderr();
  run_kill_sweep(shell.handle());
  const auto lines = lines_of(::testing::internal::GetCapturedStderr());

  EXPECT_THAT(lines, ::testing::Contains("   🔪 Force killing PID " + std::to_string(held)));
  // In /proc a state of 't' is a tracing stop: the child is still held, so it really outlived
  // SIGKILL.
  EXPECT_EQ(process_state_by_id(held), 't') << "still held at its exit";
  ASSERT_TRUE(events.wait_for(2, std::chrono::seconds(10)));
  std::map<std::string, nlohmann::ordered_json> by_name;
  // The map is keyed by event name, so a later payload of the same name replaces an earlier one.
  for (const auto& p : events.payloads()) by_name[p["event"].get<std::string>()] = p;
  ASSERT_EQ(by_name.count("kill_sweep"), 1U);
  // The held child counts as force-closed and also as the one survivor in the anomaly.
  EXPECT_EQ(by_name["kill_sweep"]["properties"]["force_closed"], 1);
  ASSERT_EQ(by_name.count("sweep_anomaly"), 1U);
  EXPECT_EQ(by_name["sweep_anomaly"]["properties"]["category"], "survivor_after_force");
  EXPECT_EQ(by_name["sweep_anomaly"]["properties"]["count"], 1);
}

TEST(CountSurvivors, CountsOnlyRunningProcessesNotZombiesOrTheGone) {
  // A child left unreaped after SIGKILL is a zombie: it still exists, but has not
  // survived.
  pid_t zombie = ::fork();
  // The child only pauses. It is forked directly, not through TestChildren, so no reaper thread
  // collects it and it can stay a zombie.
  if (zombie == 0) {
    for (;;) ::pause();
  }
  ASSERT_GT(zombie, 0);
  TestChildren children;
  const pid_t running = children.spawn_sleeper();
  const pid_t gone = children.spawn_sleeper();

  SweepTargets targets;
  // Handles are opened while all three live, before two of them are killed.
  targets.push_back(ProcessHandle::open(zombie));
  targets.push_back(ProcessHandle::open(running));
  targets.push_back(ProcessHandle::open(gone));
  children.signal(gone, SIGKILL);
  ASSERT_TRUE(children.wait_exit(gone, std::chrono::seconds(5)));
  ::kill(zombie, SIGKILL);
  // Makes up to 400 checks 5 ms apart for the zombie state.
  for (int i = 0; i < 400 && process_state_by_id(zombie) != 'Z'; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(process_state_by_id(zombie), 'Z');

  // The zombie still exists and the reaped child does not, yet only the running sleeper is
  // counted.
  EXPECT_TRUE(targets[0].exists());
  EXPECT_FALSE(targets[2].exists());
  EXPECT_EQ(count_survivors(targets), 1U);

  int status = 0;
  ASSERT_EQ(::waitpid(zombie, &status, 0), zombie);
  // After the zombie is reaped the count is still one, because only the running child survives.
  EXPECT_EQ(count_survivors(targets), 1U);
}

TEST(WaitForExit, ReturnsAtOnceWhenNothingIsLeftAndAtTheDeadlineOtherwise) {
  TestChildren children;
  const pid_t running = children.spawn_sleeper();
  SweepTargets none;
  auto start = std::chrono::steady_clock::now();
  // With no targets, it returns well before the 2000 ms limit.
  wait_for_exit(none, std::chrono::milliseconds(2000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));

  SweepTargets one;
  one.push_back(ProcessHandle::open(running));
  start = std::chrono::steady_clock::now();
  // The sleeper is never signalled, so the wait lasts the full 100 ms.
  wait_for_exit(one, std::chrono::milliseconds(100));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  // An empty target list force-kills nothing and returns zero.
  EXPECT_EQ(force_kill_remaining(SweepTargets{}), 0U);
}

TEST(RunKillSweep, OverlappingSweepsAreCountedTogether) {
  SweepRun run;
  FakeShell shell;
  std::mutex m;
  std::condition_variable cv;
  int listing = 0;
  std::size_t seen_at_listing = 0;
  // Both sweeps meet inside their listing, so both are running at that moment.
  shell.workspace->on_list([&] {
    std::unique_lock<std::mutex> lock(m);
    ++listing;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return listing >= 2; });
    seen_at_listing = std::max(seen_at_listing, active_sweep_count.load());
  });
  ::testing::internal::CaptureStderr();
  std::thread a([&] { kill_sweep_thread_main(shell.handle()); });
  std::thread b([&] { kill_sweep_thread_main(shell.handle()); });
  a.join();
  b.join();
  ::testing::internal::GetCapturedStderr();
  // Both sweeps were active at once, the counter fell back to zero after both, and each showed its
  // own notification.
  EXPECT_EQ(seen_at_listing, 2U);
  EXPECT_EQ(active_sweep_count.load(), 0U);
  EXPECT_EQ(shell.notifier->shown().size(), 2U);
  // The counter step took turns: two sweeps, two counted.
  EXPECT_EQ(testing::read_test_file(run.home.path() /
                                    "Library/Application Support/com.vantrel.app/sweeps"),
            "2");
}

using RunKillSweepDeathTest = ::testing::Test;

// EXPECT_DEATH runs each block in a child process. An exception from the listing must end it with
// a message naming the thrown type and an address, or nil for a null pointer.
TEST_F(RunKillSweepDeathTest, AFaultInTheWorkspaceEndsTheProcess) {
  ScopedEnv ci("CI", std::string("1"));
  EXPECT_DEATH(
      {
        FakeShell shell;
        shell.workspace->on_list([] { throw std::runtime_error("listing failed"); });
        run_kill_sweep(shell.handle());
      },
      "Uncaught exception <std::runtime_error: 0x[0-9a-f]+>");
  EXPECT_DEATH(
      {
        FakeShell shell;
        shell.workspace->on_list([] { throw nullptr; });
        run_kill_sweep(shell.handle());
      },
      "Uncaught exception nil");
  EXPECT_DEATH(
      {
        FakeShell shell;
        shell.workspace->on_list([] { throw 42; });
        run_kill_sweep(shell.handle());
      },
      "Uncaught exception <int: 0x[0-9a-f]+>");
  // Services with no workspace also end the process, with the class-not-found message.
  EXPECT_DEATH(
      {
        auto services = std::make_shared<ShellServices>();
        run_kill_sweep(ShellHandle(services));
      },
      "Class with name NSWorkspace could not be found");
}

}  // namespace
}  // namespace vantrel
