#pragma once
// A fake application for the start-up and menu tests: an in-memory status item built
// from the real menu, notifications, a main loop, an async runtime, a scripted
// start-at-login manager (or the one given), a HOME of its own, and telemetry recorded
// in memory.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/autostart.h"
#include "app/menu_events.h"
#include "app/setup.h"
#include "app/tray_menu.h"
#include "localisation/i18n.h"
#include "platform/fake/fake_clock.h"
#include "platform/fake/fake_shell.h"
#include "platform/fake/fake_workspace.h"
#include "platform/fs.h"
#include "platform/runtime.h"
#include "platform/thread.h"
#include "tests/support/telemetry_testing.h"
#include "tests/support/temp_dir.h"

namespace vantrel::testing {

class FakeAutostart : public AutostartManager {
 public:
  Result<bool> is_enabled() const override {
    if (question_error) return Error{*question_error};
    return enabled;
  }
  Result<void> enable() override {
    ++enable_calls;
    if (change_error) return Error{*change_error};
    enabled = true;
    return {};
  }
  Result<void> disable() override {
    ++disable_calls;
    if (change_error) return Error{*change_error};
    enabled = false;
    return {};
  }
  bool enabled = false;
  std::optional<std::string> question_error;
  std::optional<std::string> change_error;
  int enable_calls = 0;
  int disable_calls = 0;
};

// The clock of the fake application. The threads setup starts (the update scheduler,
// the relaunch self-test) stop for good at their first sleep, noting which thread
// slept how long, so no update check or relaunch runs behind a test's back.
class ParkingClock {
 public:
  struct Sleep {
    std::optional<std::string> thread;
    std::chrono::nanoseconds duration;
  };

  ParkingClock() : state_(std::make_shared<State>()) {
    clock_->on_sleep([state = state_](std::chrono::nanoseconds duration) {
      std::unique_lock<std::mutex> lock(state->mutex);
      state->sleeps.push_back(Sleep{current_thread_name(), duration});
      state->changed.notify_all();
      state->changed.wait(lock, [] { return false; });
    });
  }
  std::shared_ptr<fake::FakeClock> clock() const { return clock_; }

  // Waits until `count` threads are parked; their sleeps in the order they came.
  std::vector<Sleep> wait_for(std::size_t count,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->changed.wait_for(lock, timeout, [&] { return state_->sleeps.size() >= count; });
    return state_->sleeps;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Sleep> sleeps;
  };
  std::shared_ptr<State> state_;
  std::shared_ptr<fake::FakeClock> clock_ = std::make_shared<fake::FakeClock>();
};

class AppFixture : public ::testing::Test {
 protected:
  // With `autostart`, that manager is the application's and `autostart_` stays empty.
  explicit AppFixture(std::shared_ptr<AutostartManager> autostart = nullptr)
      : home_env_("HOME", home_.path().string()),
        no_ci_("CI", std::nullopt),
        no_selftest_("VTL_RELAUNCH_SELFTEST", std::nullopt),
        shell_(fake::make_fake_shell(build_tray_menu())) {
    telemetry_testing::ensure_test_telemetry();
    set_language("en");
    shell_.services->runtime = std::make_shared<AsyncRuntime>(1, 1);
    shell_.services->clock = parking_.clock();
    shell_.services->workspace = std::make_shared<fake::FakeWorkspace>();
    if (!autostart) {
      autostart_ = std::make_shared<FakeAutostart>();
      autostart = autostart_;
    }
    shell_.handle.manage<AutostartManager>(std::move(autostart));
  }
  ~AppFixture() override { set_language("en"); }

  std::filesystem::path data_dir() const {
    return *app_data_dir(shell_.handle.config().bundle_identifier);
  }

  // A click on the menu item `id` (none: an event without an item); what it printed.
  std::string click(std::optional<std::string> id) {
    ::testing::internal::CaptureStdout();
    handle_tray_event(shell_.handle, TrayEvent{"main", std::move(id)});
    return ::testing::internal::GetCapturedStdout();
  }

  // Start-up setup; what it printed. A failed setup is a fatal failure of the test:
  // ASSERT_NO_FATAL_FAILURE around the call stops the test there. The output is taken
  // back before anything is checked, so a failure leaves no capture running.
  std::string run_setup() {
    ::testing::internal::CaptureStdout();
    const Result<void> done = setup_app(shell_.handle);
    std::string out = ::testing::internal::GetCapturedStdout();
    [&] { ASSERT_TRUE(done.ok()) << done.error() << "\nprinted:\n" << out; }();
    return out;
  }

  ParkingClock parking_;
  TempDir home_;
  ScopedEnv home_env_;
  ScopedEnv no_ci_;
  ScopedEnv no_selftest_;
  fake::FakeShell shell_;
  std::shared_ptr<FakeAutostart> autostart_;
  telemetry_testing::ScopedCaptureRecorder events_;
};

}  // namespace vantrel::testing
