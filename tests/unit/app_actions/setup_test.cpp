/*
 * Runs setup through the shared app fixture and checks what start-up prints, records and changes:
 * the version and language lines, the first-run greeting and start-at-login default, the
 * first_run_done marker, the persisted language, and which thread the update scheduler or relaunch
 * self-test starts on. Events are sent asynchronously, so each test waits for the count it expects
 * before reading them. Sleeps of started threads are read from the fixture's parking record
 * instead of being waited out. The last test runs setup in a death-test child whose address space
 * is capped so that no thread can start.
 */
#include "app/setup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "tests/unit/app_actions/fixture.h"
#include "tests/unit/telemetry/child_check.h"

namespace vantrel {
namespace {

using testing::AppFixture;

class Setup : public AppFixture {
 protected:
  // Waits for count events and returns their names sorted, so comparisons do not depend on arrival
  // order.
  std::vector<std::string> sorted_events(std::size_t count) {
    EXPECT_TRUE(events_.wait_for(count));
    auto names = events_.event_names();
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(Setup, FreshInstallationGreetsAndTurnsStartAtLoginOn) {
  std::string out = run_setup();
  // With no first_run_done marker setup treats the start as a fresh install and records
  // app_installed, app_launched and autostart_enabled.
  EXPECT_EQ(out, "📦 Running version: v0.4.19\n🌍 Detected language: en\n");
  EXPECT_EQ(sorted_events(3),
            (std::vector<std::string>{"app_installed", "app_launched", "autostart_enabled"}));
  // Only the autostart event's trigger (first_run) and only the launch event's locale (en) are
  // checked.
  for (const auto& payload : events_.payloads()) {
    if (payload["event"] == "autostart_enabled") {
      EXPECT_EQ(payload["properties"]["trigger"], "first_run");
    }
    if (payload["event"] == "app_launched") {
      EXPECT_EQ(payload["properties"]["locale"], "en");
    }
  }
  EXPECT_TRUE(autostart_->enabled);
  ASSERT_EQ(shell_.notifier->sent().size(), 1u);
  EXPECT_EQ(shell_.notifier->sent()[0].title, "Vantrel");
  // Both first-run sentences, joined by one space, while start at login ended up on.
  EXPECT_EQ(shell_.notifier->sent()[0].body,
            t("first_run_menubar") + " " + t("first_run_autostart"));
  EXPECT_EQ(shell_.notifier->sent()[0].app_name, "com.vantrel.app");
  EXPECT_EQ(testing::read_test_file(data_dir() / "first_run_done"), "1");
  EXPECT_EQ(shell_.tray->item("version_info").title, "Version: v0.4.19");
  EXPECT_EQ(shell_.tray->item("auto_start").checked, true);
  EXPECT_EQ(shell_.tray->item("lang_en").checked, true);
}

TEST_F(Setup, FirstRunVariants) {
  // Rows: autostart already on gives no event but both sentences; a failed enable gives an error
  // line, no event and one sentence; a failed question after enabling gives the event but one
  // sentence.
  struct Case {
    const char* name;
    bool already_enabled;
    std::optional<std::string> enable_error;
    std::optional<std::string> question_error;
    bool expect_autostart_event;
    bool expect_second_sentence;
    std::string expect_line;
  } cases[] = {
      {"agent already there", true, std::nullopt, std::nullopt, false, true, ""},
      {"enable fails", false, "boom", std::nullopt, false, false,
       "❌ Couldn't enable start-at-login by default: boom\n"},
      {"question fails", false, std::nullopt, "cannot ask", true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing Library clears the data directory and its marker, so every row runs as a fresh
    // install.
    std::filesystem::remove_all(home_.path() / "Library");
    autostart_->enabled = c.already_enabled;
    autostart_->change_error = c.enable_error;
    autostart_->question_error = c.question_error;
    telemetry_testing::ScopedCaptureRecorder events;
    auto before = shell_.notifier->sent().size();
    std::string out = run_setup();
    EXPECT_EQ(out, c.expect_line + "📦 Running version: v0.4.19\n🌍 Detected language: en\n");
    // Two events (install and launch), plus autostart_enabled only when this setup turned it on
    // and could confirm it.
    ASSERT_TRUE(events.wait_for(c.expect_autostart_event ? 3 : 2));
    auto names = events.event_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "autostart_enabled"),
              c.expect_autostart_event ? 1 : 0);
    ASSERT_EQ(shell_.notifier->sent().size(), before + 1);
    std::string expected_body = t("first_run_menubar");
    if (c.expect_second_sentence) expected_body += " " + t("first_run_autostart");
    EXPECT_EQ(shell_.notifier->sent().back().body, expected_body);
    EXPECT_TRUE(std::filesystem::exists(data_dir() / "first_run_done"))
        << "the marker is written even when start at login failed";
  }
}

TEST_F(Setup, LaterStartsLeaveTheUsersChoiceAlone) {
  std::filesystem::create_directories(data_dir());
  testing::write_test_file(data_dir() / "first_run_done", "1");
  std::string out = run_setup();
  EXPECT_EQ(out, "📦 Running version: v0.4.19\n🌍 Detected language: en\n");
  ASSERT_TRUE(events_.wait_settled(1, std::chrono::milliseconds(200)));
  // A later start records only app_launched and makes no enable call, greeting or check-mark
  // change.
  EXPECT_EQ(events_.event_names(), std::vector<std::string>{"app_launched"});
  EXPECT_EQ(autostart_->enable_calls, 0);
  EXPECT_TRUE(shell_.notifier->sent().empty());
  EXPECT_EQ(shell_.tray->item("auto_start").checked, false);
}

TEST_F(Setup, PersistedLanguage) {
  std::filesystem::create_directories(data_dir());
  testing::write_test_file(data_dir() / "first_run_done", "1");
  // Content is trimmed and must be an exact supported code: " fr\n" loads fr, while "fr-CA", "FR",
  // "xx" and empty content fall back to en.
  const struct {
    const char* content;
    const char* language;
  } cases[] = {
      {" fr\n", "fr"}, {"fr-CA", "en"}, {"FR", "en"}, {"xx", "en"}, {"", "en"}, {"de", "de"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // Resetting to English and retranslating first makes every row start from an English menu.
    set_language("en");
    retranslate_tray_menu(shell_.handle);
    testing::write_test_file(data_dir() / "language", c.content);
    std::string out = run_setup();
    EXPECT_EQ(current_language(), c.language);
    EXPECT_NE(out.find(std::string("🌍 Detected language: ") + c.language + "\n"), std::string::npos)
        << out;
    // t() reads the current language, so these checks confirm the menu was retranslated into the
    // loaded one.
    EXPECT_EQ(shell_.tray->item("kill_all").title, t("kill_all_apps"));
    EXPECT_EQ(shell_.tray->item(std::string("lang_") + c.language).checked, true);
    EXPECT_EQ(shell_.tray->item("version_info").title, t("version") + ": v0.4.19");
  }
  // "app_launched" carries the language detected at start, not the persisted one.
  ASSERT_TRUE(events_.wait_for(6));
  // Six rows give six app_launched events, each with locale en.
  for (const auto& payload : events_.payloads()) EXPECT_EQ(payload["properties"]["locale"], "en");
}

TEST_F(Setup, StartsTheSchedulerOnAThreadOfItsOwn) {
  std::filesystem::create_directories(data_dir());
  testing::write_test_file(data_dir() / "first_run_done", "1");
  run_setup();
  auto sleeps = parking_.wait_for(1);
  ASSERT_EQ(sleeps.size(), 1u);
  // The scheduler sleeps on its own named thread, never the thread that ran setup.
  EXPECT_EQ(sleeps[0].thread, std::optional<std::string>("vtl-update-scheduler"));
  EXPECT_EQ(sleeps[0].duration, std::chrono::seconds(3)) << "the first check waits 3 s";
  EXPECT_TRUE(events_.wait_for(1));  // no sender left running past the test
}

TEST_F(Setup, SelfTestVariableStartsTheSelfTestInsteadOfTheScheduler) {
  testing::ScopedEnv selftest("VTL_RELAUNCH_SELFTEST", std::string(""));
  std::filesystem::create_directories(data_dir());
  testing::write_test_file(data_dir() / "first_run_done", "1");
  std::string out = run_setup();
  EXPECT_EQ(out,
            "🧪 Relaunch self-test: relaunching in 3 s.\n📦 Running version: v0.4.19\n"
            "🌍 Detected language: en\n");
  // One thread, unnamed, on its way to relaunch 3 s later; no scheduler.
  auto sleeps = parking_.wait_for(1);
  ASSERT_EQ(sleeps.size(), 1u);
  EXPECT_EQ(sleeps[0].thread, std::nullopt);
  EXPECT_EQ(sleeps[0].duration, std::chrono::seconds(3));
  // After another 100 ms, a zero-wait query for two sleeps still finds one, so no scheduler sleep
  // followed the self-test's.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(parking_.wait_for(2, std::chrono::milliseconds(0)).size(), 1u);
  EXPECT_TRUE(events_.wait_for(1));  // no sender left running past the test
}

// A process that cannot start another thread (its address space is used up) runs on
// without background checks and says why.
TEST_F(Setup, SchedulerThatCannotStartIsReported) {
  std::filesystem::create_directories(data_dir());
  testing::write_test_file(data_dir() / "first_run_done", "1");
  // The death-test child redirects stdout to a file to read setup's output, then caps RLIMIT_AS at
  // the current size from /proc/self/statm (pages × page size) plus 2 MiB, enough for setup's
  // allocations but not for a thread's stack; setup must still return ok and report the EAGAIN
  // text, and std::_Exit(0) leaves without running exit handlers.
  EXPECT_EXIT(
      {
        ::setenv("CI", "1", 1);  // no sender threads either
        testing::TempDir out_dir;
        const auto out_file = out_dir.path() / "stdout";
        int fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        CHILD_CHECK(fd >= 0);
        CHILD_CHECK(::dup2(fd, STDOUT_FILENO) == STDOUT_FILENO);
        // Room for what setup allocates, none for a thread's stack.
        long pages = 0;
        {
          std::ifstream statm("/proc/self/statm");
          statm >> pages;
        }
        CHILD_CHECK(pages > 0);
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max =
            static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (2 << 20);
        CHILD_CHECK(::setrlimit(RLIMIT_AS, &limit) == 0);
        CHILD_CHECK(setup_app(shell_.handle).ok());
        std::string out = testing::read_test_file(out_file);
        CHILD_CHECK(out.find("⚠️ Couldn't start the update scheduler: Resource temporarily "
                             "unavailable\n📦 Running version: v0.4.19\n") != std::string::npos);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vantrel
