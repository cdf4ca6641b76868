/*
 * Runs the background update check against a scripted updater and checks what it prints, the
 * outcome it returns, the events it sends and the state of update_check_running, the process-wide
 * flag that lets one check run at a time. The fixture replaces the feed resolution with a recorder
 * that returns resolution_. It replaces the relaunch with one that notes the flag and the bundle
 * and then throws Relaunched, so a successful install ends the call by exception. check() wraps a
 * single run_background_update call in a stdout capture, and events are read through the fixture's
 * recorder after waiting for them to settle.
 */
#include "app/update/background_update.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/menu_events.h"
#include "tests/unit/update/update_check_fixture.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

using testing::offered_update;

// Thrown by the fake relaunch in place of the process being replaced, so a successful install ends
// in an exception the test can catch rather than a return.
struct Relaunched {};

// A check against a scripted updater, a scripted feed resolution and a relaunch that
// only records; the flag is free before and after each test.
class BackgroundUpdate : public testing::UpdateCheckFixture {
 protected:
  // The configured endpoint given here is the one the updater must be asked first, ahead of
  // whatever the resolution returns.
  BackgroundUpdate() : UpdateCheckFixture("https://127.0.0.1:1/configured.json") {
    // Each resolution logs its trigger and answers with resolution_ as it stands when called, so a
    // test can change those fields before calling check().
    steps_.resolve = [this](const ShellHandle&, const std::string& trigger) {
      resolved_triggers_.push_back(trigger);
      return resolution_;
    };
    // Samples the flag while the relaunch runs, to show it is still held at that point, then
    // throws so nothing after the relaunch executes.
    steps_.relaunch = [this](ShellHandle, const std::filesystem::path& bundle) {
      relaunch_flag_ = update_check_running.load();
      relaunched_bundle_ = bundle;
      throw Relaunched{};
    };
    // Cleared in both the constructor and the destructor because the flag outlives the test; one
    // left held would make the next test's check return AlreadyRunning.
    update_check_running = false;
  }
  ~BackgroundUpdate() override { update_check_running = false; }

  // Only the stdout of this one call lands in out_; events go to the fixture's recorder and are
  // read separately.
  UpdateCheckOutcome check(const std::string& trigger = "periodic") {
    ::testing::internal::CaptureStdout();
    UpdateCheckOutcome outcome = run_background_update(shell_.handle, trigger, steps_);
    out_ = ::testing::internal::GetCapturedStdout();
    return outcome;
  }

  // Events sent during the test, waiting for `count` of them and a moment for more.
  std::vector<std::string> events(std::size_t count) {
    // wait_settled waits for count events and then a moment longer, so a stray extra event also
    // shows up in the names.
    EXPECT_TRUE(events_.wait_settled(count));
    return events_.event_names();
  }

  // The %20 in this feed URL reaches the updater decoded as a space. The signed version 0.4.20
  // matches what the installing tests offer, so only tests that change it see a refusal.
  FeedsResolution resolution_{{"https://127.0.0.1:2/a%20b.json"}, "0.4.20", {}};
  std::vector<std::string> resolved_triggers_;
  std::optional<bool> relaunch_flag_;
  std::optional<std::filesystem::path> relaunched_bundle_;
  BackgroundUpdateSteps steps_;
  std::string out_;
};

TEST_F(BackgroundUpdate, FlagAlreadyHeldDoesNothing) {
  // A check that finds the flag already held must not resolve, ask the updater, print or release a
  // flag it does not own.
  update_check_running = true;
  EXPECT_EQ(check(), UpdateCheckOutcome::AlreadyRunning);
  EXPECT_EQ(out_, "");
  EXPECT_TRUE(update_check_running.load());
  EXPECT_TRUE(resolved_triggers_.empty());
  EXPECT_TRUE(updater_->check_requests().empty());
  // Gives any late sender thread time to deliver, so a count of zero means no event at all rather
  // than none yet.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(events_.count(), 0u);
}

TEST_F(BackgroundUpdate, OutcomesWithoutAnInstall) {
  // Each case pairs the updater's answer with the signed version the resolution reports. An
  // offered version that differs from the signed one (0.4.21 against 0.4.20), or one with no
  // signed version, is refused before anything is downloaded.
  const struct {
    const char* name;
    UpdaterCheckResult answer;
    std::optional<std::string> signed_version;
    UpdateCheckOutcome outcome;
    std::string line;
  } cases[] = {
      {"updater fails",
       UpdaterError{"Network", "Could not fetch a valid release JSON from the remote"}, "0.4.20",
       UpdateCheckOutcome::CheckFailed,
       "ℹ️ Update check (periodic) skipped (couldn't reach updater): Could not fetch a valid "
       "release JSON from the remote\n"},
      {"nothing newer", offered_update("0.4.19", false), "0.4.19", UpdateCheckOutcome::NoUpdate,
       "✅ Update check (periodic): already on the latest version.\n"},
      {"no signed version", offered_update("0.4.20"), std::nullopt, UpdateCheckOutcome::CheckFailed,
       "⚠️ Update check (periodic): v0.4.20 is not backed by a signed release record; "
       "ignored.\n"},
      {"another signed version", offered_update("0.4.21"), "0.4.20",
       UpdateCheckOutcome::CheckFailed,
       "⚠️ Update check (periodic): v0.4.21 is not backed by a signed release record; "
       "ignored.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh recorder and updater for each case, so the single update_check event and the empty
    // install list belong to this case alone.
    telemetry_testing::ScopedCaptureRecorder events;
    auto updater = std::make_shared<fake::FakeUpdater>();
    shell_.services->updater = updater;
    updater->script_checks({c.answer});
    resolution_.signed_version = c.signed_version;
    EXPECT_EQ(check(), c.outcome);
    EXPECT_EQ(out_, c.line);
    // Every one of these outcomes releases the flag, unlike a successful install.
    EXPECT_FALSE(update_check_running.load());
    EXPECT_TRUE(updater->install_requests().empty()) << "nothing is downloaded";
    ASSERT_TRUE(events.wait_settled(1));
    ASSERT_EQ(events.event_names(), std::vector<std::string>{"update_check"});
    EXPECT_EQ(events.payloads()[0]["properties"]["trigger"], "periodic");
  }
}

TEST_F(BackgroundUpdate, UpdaterAsksTheConfiguredEndpointFirst) {
  updater_->script_checks({offered_update("0.4.19", false)});
  check("launch");
  // The resolution receives the same trigger the check was started with.
  EXPECT_EQ(resolved_triggers_, std::vector<std::string>{"launch"});
  ASSERT_EQ(updater_->check_requests().size(), 1u);
  const UpdaterRequest request = updater_->check_requests()[0];
  // The configured endpoint leads, followed by the resolved one with %20 decoded.
  EXPECT_EQ(request.endpoints, (std::vector<std::string>{"https://127.0.0.1:1/configured.json",
                                                         "https://127.0.0.1:2/a b.json"}));
  EXPECT_EQ(request.timeout, 300s);
  EXPECT_EQ(request.current_version, "0.4.19");
  // The check's one event is sent before the next test records its own.
  EXPECT_EQ(events(1), std::vector<std::string>{"update_check"});
}

// The resolution usually hands back the configured endpoint (as the winning feed, or
// among every candidate when none won); the updater asks each endpoint once.
TEST_F(BackgroundUpdate, EveryEndpointIsAskedOnceInItsFirstPosition) {
  const std::string configured = "https://127.0.0.1:1/configured.json";
  const std::string secondary = "https://127.0.0.1:2/latest.json";
  const std::string learned = "https://127.0.0.1:3/feed.json";
  // In "a learned feed first" the configured URL moves to the front while the rest keep their
  // order. In "the same after decoding" %2E becomes '.', so the first URL is the configured one,
  // and f%65ed becomes feed, so the third repeats learned and is dropped.
  const struct {
    const char* name;
    std::vector<std::string> resolved;
    std::vector<std::string> asked;
  } cases[] = {
      {"the configured endpoint won", {configured}, {configured}},
      {"no feed won", {configured, secondary}, {configured, secondary}},
      {"a learned feed first", {learned, configured, secondary}, {configured, learned, secondary}},
      {"the same after decoding",
       {"https://127.0.0.1:1/configured%2Ejson", learned, "https://127.0.0.1:3/f%65ed.json"},
       {configured, learned}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    telemetry_testing::ScopedCaptureRecorder events;
    auto updater = std::make_shared<fake::FakeUpdater>();
    shell_.services->updater = updater;
    resolution_.endpoints = c.resolved;
    // With nothing scripted, the fresh updater's check ends as NoUpdate, which is all these cases
    // need.
    EXPECT_EQ(check(), UpdateCheckOutcome::NoUpdate);
    ASSERT_EQ(updater->check_requests().size(), 1u);
    EXPECT_EQ(updater->check_requests()[0].endpoints, c.asked);
    // Waits for this case's event so it is not delivered into the next case's recorder.
    EXPECT_TRUE(events.wait_for(1));
  }
}

TEST_F(BackgroundUpdate, FailedInstallReportsItsCategory) {
  updater_->script_checks({offered_update("0.4.20")});
  // The updater's Signature category must come out in the event as signature_invalid.
  updater_->script_install(UpdaterError{"Signature", "signature verification failed"});
  EXPECT_EQ(check(), UpdateCheckOutcome::InstallFailed);
  EXPECT_EQ(out_,
            "✨ Update check (periodic): v0.4.20 available (current v0.4.19); installing.\n"
            "❌ Background update install failed: signature verification failed\n");
  EXPECT_FALSE(update_check_running.load());
  ASSERT_EQ(updater_->install_requests().size(), 1u);
  EXPECT_EQ(updater_->install_requests()[0].second.version, "0.4.20");

  // One failed install gives three events, among them update_failed and $exception.
  auto names = events(3);
  ASSERT_EQ(names.size(), 3u);
  // Sent from threads of their own, so they arrive in any order; their time stamps
  // are taken when each is captured.
  std::string failed_at, exception_at;
  // The stamps are compared as text, so update_failed must not carry a later stamp than
  // $exception.
  for (const auto& payload : events_.payloads()) {
    if (payload["event"] == "update_failed") failed_at = payload["timestamp"];
    if (payload["event"] == "$exception") exception_at = payload["timestamp"];
  }
  ASSERT_FALSE(failed_at.empty());
  ASSERT_FALSE(exception_at.empty());
  EXPECT_LE(failed_at, exception_at);
  // Property order is checked as well as the values: category must be the first key and trigger
  // the second.
  for (const auto& payload : events_.payloads()) {
    if (payload["event"] != "update_failed") continue;
    const auto& props = payload["properties"];
    auto first = props.begin();
    EXPECT_EQ(first.key(), "category");
    EXPECT_EQ(props["category"], "signature_invalid");
    EXPECT_EQ((++first).key(), "trigger");
    EXPECT_EQ(props["trigger"], "periodic");
  }
}

TEST_F(BackgroundUpdate, InstalledUpdateNotifiesReportsWaitsAndRelaunches) {
  updater_->script_checks({offered_update("0.4.20")});
  // Moved since the utility started: the install found it where it is now.
  updater_->script_installed_bundle("/Users/u/Moved/Vantrel.app");
  // The digests reach the install in the order of signed_files (b's, then c's), whatever the file
  // names are.
  resolution_.signed_files = {{"Vantrel.app.tar.gz", std::string(64, 'b')},
                              {"notes.txt", std::string(64, 'c')}};
  ::testing::internal::CaptureStdout();
  // A successful install never returns normally, so only the lines printed before the relaunch are
  // seen.
  EXPECT_THROW(run_background_update(shell_.handle, "launch", steps_), Relaunched);
  out_ = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out_, "✨ Update check (launch): v0.4.20 available (current v0.4.19); installing.\n");
  ASSERT_EQ(shell_.notifier->sent().size(), 1u);
  EXPECT_EQ(shell_.notifier->sent()[0].title, "Vantrel updated");
  EXPECT_EQ(shell_.notifier->sent()[0].body, "Updated to v0.4.20. Restarting\u2026");
  // Exactly one pause of 1200 ms before the relaunch, taken on the fake clock so the test itself
  // does not wait.
  EXPECT_EQ(clock_->sleeps(), std::vector<std::chrono::nanoseconds>{1200ms});
  ASSERT_EQ(updater_->install_requests().size(), 1u);
  EXPECT_EQ(updater_->install_requests()[0].first.release_sha256,
            (std::vector<std::string>{std::string(64, 'b'), std::string(64, 'c')}));
  ASSERT_TRUE(relaunch_flag_);
  EXPECT_TRUE(*relaunch_flag_) << "the flag is never released on the way out";
  EXPECT_EQ(relaunched_bundle_, std::filesystem::path("/Users/u/Moved/Vantrel.app"));
  EXPECT_TRUE(update_check_running.load());

  // "update_installed" was sent with the bounded wait, so it is there already.
  auto names = events_.event_names();
  // No wait here: update_installed must already have been delivered by the time the relaunch ran.
  ASSERT_NE(std::find(names.begin(), names.end(), "update_installed"), names.end());
  for (const auto& payload : events_.payloads()) {
    if (payload["event"] != "update_installed") continue;
    const auto& props = payload["properties"];
    // to_version must be the first property.
    EXPECT_EQ(props.begin().key(), "to_version");
    EXPECT_EQ(props["to_version"], "0.4.20");
    EXPECT_EQ(props["trigger"], "launch");
  }
}

// A click on "check_updates" while the scheduler's check runs, and the scheduler's
// check while a manual one runs: one check at a time, whichever came first.
TEST_F(BackgroundUpdate, OneCheckAtATimeBetweenTheSchedulerAndAClick) {
  std::string click_out;
  // The click arrives in the middle of the scheduler's check while that check holds the flag, so
  // the click must be turned away.
  steps_.resolve = [&](const ShellHandle&, const std::string&) {
    click_out = click("check_updates");
    return resolution_;
  };
  updater_->script_checks({offered_update("0.4.19", false)});
  EXPECT_EQ(run_background_update(shell_.handle, "periodic", steps_), UpdateCheckOutcome::NoUpdate);
  // The scheduler's check still finishes and releases the flag afterwards.
  EXPECT_FALSE(update_check_running.load());
  EXPECT_EQ(click_out,
            "🔍 Checking for updates...\nℹ️ An update check is already running.\n");

  update_check_running = true;  // as the click's claim leaves it while its task runs
  EXPECT_EQ(check(), UpdateCheckOutcome::AlreadyRunning);
  // Only the scheduler's check reported itself; its sender thread is done before the
  // test program ends.
  EXPECT_EQ(events(1), std::vector<std::string>{"update_check"});
}

}  // namespace
}  // namespace vantrel
