/*
 * Drives the tray menu's click handler through the shared app fixture and checks what each item id
 * prints, which tray items it changes, which notifications it sends and which telemetry events it
 * records. Events arrive asynchronously, so each test waits on the capture recorder for the count
 * it expects before reading payloads. Work that leaves the clicking thread, such as the update
 * check and the kill sweep, is observed by polling shared state with bounded sleeps. One feedback
 * test reruns a single test inside a copied executable so the program it launches can be observed
 * from outside.
 */
#include "app/menu_events.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/setup.h"
#include "app/update/background_update.h"
#include "app/update/manual_update.h"
#include "core/feedback_link.h"
#include "core/sweep.h"
#include "platform/env.h"
#include "platform/fake/fake_updater.h"
#include "telemetry/telemetry.h"
#include "tests/support/test_copy.h"
#include "tests/unit/app_actions/fixture.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using testing::AppFixture;

class MenuEvents : public AppFixture {
 protected:
  // Waits a fixed 200 ms and then expects no captured event; gtest evaluates the streamed message
  // only when the check fails.
  void no_events_for_a_while() {
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(events_.count(), 0u) << events_.event_names().front();
  }
};

TEST_F(MenuEvents, IgnoredEvents) {
  // An absent id, an unknown id, uppercase "QUIT" (only lowercase "quit" ends the process) and the
  // bare "lang" prefix must all print nothing.
  for (std::optional<std::string> id :
       {std::optional<std::string>(), std::optional<std::string>("bogus"),
        std::optional<std::string>("QUIT"), std::optional<std::string>("lang")}) {
    EXPECT_EQ(click(id), "");
  }
  no_events_for_a_while();
  EXPECT_TRUE(shell_.tray->changes().empty());
}

TEST_F(MenuEvents, VersionInfoPrintsTheVersion) {
  // The printed version carries a "v" prefix.
  EXPECT_EQ(click("version_info"), "📦 Current version: v0.4.19\n");
  no_events_for_a_while();
}

TEST_F(MenuEvents, CheckUpdatesClaimsTheFlagOnce) {
  update_check_running = true;  // a check is running already
  // With the flag already claimed, the click prints both lines and starts nothing, so no event and
  // no tray change may follow.
  EXPECT_EQ(click("check_updates"),
            "🔍 Checking for updates...\nℹ️ An update check is already running.\n");
  no_events_for_a_while();
  EXPECT_TRUE(shell_.tray->changes().empty());

  update_check_running = false;
  shell_.services->updater = std::make_shared<fake::FakeUpdater>();  // nothing newer
  EXPECT_EQ(click("check_updates"),
            "🔍 Checking for updates...\n📦 Current version: v0.4.19\n"
            "ℹ️ Update check initiated in background\n");
  // The check runs in the background, so its event is awaited rather than read straight after the
  // click.
  ASSERT_TRUE(events_.wait_for(1));
  EXPECT_EQ(events_.payloads()[0]["event"], "update_check");
  EXPECT_EQ(events_.payloads()[0]["properties"]["trigger"], "manual");
  // The checking title first; the check then gives the flag back and the label.
  const auto changes = shell_.tray->changes();
  ASSERT_GE(changes.size(), 1u);
  EXPECT_EQ(changes[0].title, "Checking for updates…");
  // Polls up to 3000 × 10 ms, about 30 s, for the background check to give the flag back before
  // the label is checked.
  for (int i = 0; i < 3000 && update_check_running; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(update_check_running);
  EXPECT_EQ(shell_.tray->item("check_updates").title, "Check for Updates…");
}

TEST_F(MenuEvents, LanguageItemSwitchesPersistsAndRetranslates) {
  // One click switches the language in memory, writes the bare code to the data directory's
  // language file, retranslates the titles and moves the check mark from lang_en to lang_de.
  EXPECT_EQ(click("lang_de"), "🌍 Language switched to: de\n");
  EXPECT_EQ(current_language(), "de");
  EXPECT_EQ(testing::read_test_file(data_dir() / "language"), "de");
  EXPECT_EQ(shell_.tray->item("kill_all").title, "💀 Alle Apps Beenden");
  EXPECT_EQ(shell_.tray->item("quit").title, "Beenden");
  EXPECT_EQ(shell_.tray->item("lang_de").checked, true);
  EXPECT_EQ(shell_.tray->item("lang_en").checked, false);
  ASSERT_TRUE(events_.wait_for(1));
  EXPECT_EQ(events_.payloads()[0]["event"], "language_changed");
  EXPECT_EQ(events_.payloads()[0]["properties"]["locale"], "de");
}

TEST_F(MenuEvents, LanguageFileThatCannotBeWrittenStillSwitches) {
  // A regular file named Library blocks creating directories beneath it, so writing the language
  // fails while the in-memory switch and the retranslation still happen.
  testing::write_test_file(home_.path() / "Library", "");  // no data directory possible
  EXPECT_EQ(click("lang_fr"), "🌍 Language switched to: fr\n");
  EXPECT_EQ(current_language(), "fr");
  EXPECT_EQ(shell_.tray->item("quit").title, "Quitter");
  EXPECT_TRUE(events_.wait_for(1));  // no sender left running past the test
}

TEST_F(MenuEvents, AutoStartToggles) {
  // Each row gives the fake autostart's state and failure, then the expected printed line, the
  // notification body (empty for none), the event and the check mark; on failure the event and the
  // mark report the state that remains, so a failed enable still records autostart_disabled.
  const struct {
    const char* name;
    bool enabled_before;
    std::optional<std::string> error;
    std::string line;
    std::string notification;
    const char* event;
    bool checked_after;
  } cases[] = {
      {"on to off", true, std::nullopt, "", "", "autostart_disabled", false},
      {"off to on", false, std::nullopt, "", "", "autostart_enabled", true},
      {"enable fails", false, "no way", "❌ Failed to enable auto-start: no way\n",
       "Couldn't enable start-at-login.", "autostart_disabled", false},
      {"disable fails", true, "stuck", "❌ Failed to disable auto-start: stuck\n",
       "Couldn't disable start-at-login.", "autostart_enabled", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    autostart_->enabled = c.enabled_before;
    autostart_->change_error = c.error;
    // A recorder per row makes each row's wait_for(1) see only that row's event.
    telemetry_testing::ScopedCaptureRecorder events;
    // The notifier keeps earlier rows' notifications, so only growth past this count is checked.
    auto notes_before = shell_.notifier->sent().size();
    EXPECT_EQ(click("auto_start"), c.line);
    EXPECT_EQ(shell_.tray->item("auto_start").checked, c.checked_after);
    ASSERT_TRUE(events.wait_for(1));
    EXPECT_EQ(events.payloads()[0]["event"], c.event);
    EXPECT_EQ(events.payloads()[0]["properties"]["trigger"], "menu");
    if (c.notification.empty()) {
      EXPECT_EQ(shell_.notifier->sent().size(), notes_before);
    } else {
      ASSERT_EQ(shell_.notifier->sent().size(), notes_before + 1);
      EXPECT_EQ(shell_.notifier->sent().back().title, "Vantrel");
      EXPECT_EQ(shell_.notifier->sent().back().body, c.notification);
    }
  }
}

TEST_F(MenuEvents, SendFeedbackReportsEvenWithoutABrowser) {
  EXPECT_EQ(click("send_feedback"), "");
  ASSERT_TRUE(events_.wait_for(1));
  EXPECT_EQ(events_.payloads()[0]["event"], "feedback_opened");
}

// Run from a copy of this program with a stand-in opener beside it: the click hands
// the feedback address, and nothing else, to the opener beside the executable.
TEST_F(MenuEvents, SendFeedbackHandsTheAddressToTheOpener) {
  testing::TempDir dir;
  const auto record = dir.path() / "opened";
  // The script joins its arguments with "|" into a temporary file and then renames it, so the poll
  // below never reads a half-written record.
  testing::write_test_executable(dir.path() / "bin" / "vantrel-open",
                                 "#!/bin/sh\nprintf '%s|' \"$@\" > '" + record.string() +
                                     ".tmp'\nmv '" + record.string() + ".tmp' '" + record.string() +
                                     "'\n");
  // Lets SendFeedbackChildBody run its body in the copy instead of skipping.
  testing::ScopedEnv child("VTL_TEST_FEEDBACK_CHILD", std::string("1"));
  // Runs only SendFeedbackChildBody from a copy at bin/vantrel, next to bin/vantrel-open.
  auto out =
      testing::run_test_copy(dir.path() / "bin" / "vantrel", "MenuEvents.SendFeedbackChildBody");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->exit_code, 0) << out->out;
  // Polls up to 500 × 10 ms, about 5 s, since the launched script may finish after the child has
  // exited.
  for (int i = 0; i < 500 && !std::filesystem::exists(record); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(record)) << out->out;
  // The record must hold exactly one argument, the URL built from the version, "en" and the
  // persistent id, followed by the script's separator.
  EXPECT_EQ(testing::read_test_file(record),
            build_feedback_url("0.4.19", "en", persistent_distinct_id()) + "|");
}

TEST_F(MenuEvents, SendFeedbackChildBody) {
  // In an ordinary run the variable is unset and this body is skipped.
  if (!env_var_os("VTL_TEST_FEEDBACK_CHILD")) GTEST_SKIP() << "runs only as a copy's test";
  EXPECT_EQ(click("send_feedback"), "");
  ASSERT_TRUE(events_.wait_for(1));
}

TEST_F(MenuEvents, KillAllStartsASweepOnItsOwnThread) {
  // The sweep's listing waits until the click has returned: a sweep run on the
  // clicking thread would hold the click up and list from that thread.
  auto workspace = std::make_shared<fake::FakeWorkspace>();
  shell_.services->workspace = workspace;
  std::mutex m;
  std::condition_variable cv;
  bool clicked = false;
  bool listed_after_click = false;
  std::thread::id listing_thread;
  // The listing hook records its thread, then blocks up to 5 s until the main thread sets clicked;
  // listed_after_click is true only if that happened before the timeout.
  workspace->on_list([&] {
    std::unique_lock<std::mutex> lock(m);
    listing_thread = std::this_thread::get_id();
    listed_after_click = cv.wait_for(lock, 5s, [&] { return clicked; });
  });
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(click("kill_all"), "");
  {
    std::lock_guard<std::mutex> lock(m);
    clicked = true;
  }
  cv.notify_all();
  // Polls up to about 5 s for the summary; the empty fake workspace gives "Closed 0
  // application(s).".
  for (int i = 0; i < 500 && shell_.notifier->sent().empty(); ++i)
    std::this_thread::sleep_for(10ms);
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(shell_.notifier->sent().size(), 1u);
  EXPECT_EQ(shell_.notifier->sent()[0].body, "Closed 0 application(s).");
  ASSERT_TRUE(events_.wait_for(1));
  EXPECT_EQ(events_.event_names(), std::vector<std::string>{"kill_sweep"});
  // Waits for the sweep thread to finish so it no longer touches m, cv and the flags captured by
  // reference before they go out of scope.
  for (int i = 0; i < 200 && active_sweep_count.load() != 0; ++i) std::this_thread::sleep_for(10ms);
  std::lock_guard<std::mutex> lock(m);
  EXPECT_TRUE(listed_after_click);
  EXPECT_NE(listing_thread, std::this_thread::get_id());
}

TEST_F(MenuEvents, QuitEndsTheProcessWithStatusZero) {
  // Quit ends the process, so EXPECT_EXIT runs the call in a death-test child and requires exit
  // status 0.
  EXPECT_EXIT(handle_tray_event(shell_.handle, TrayEvent{"main", std::string("quit")}),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vantrel
