// The update check started from the menu: its lines, the item's titles, its events,
// the update error log and the single-flight flag, against a fake updater and clock.
#include "app/update/manual_update.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/menu_events.h"
#include "app/update/background_update.h"
#include "tests/support/user_namespace.h"
#include "tests/unit/telemetry/child_check.h"
#include "tests/unit/update/update_check_fixture.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using testing::lines_of;
using testing::offered_update;

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

TEST(CheckErrorMessage, Table) {
  const std::vector<std::pair<std::string, std::string_view>> cases{
      {"platform darwin-x86_64 not in the manifest", "Platform mismatch"},
      {"no platform darwin-aarch64", "Platform mismatch"},
      {"the platform is unknown", "Platform not found"},
      {"darwin-arm64 missing", "Platform not found"},
      // The first row wins even when a later one holds too.
      {"platform: failed to fetch", "Platform not found"},
      {"Could not fetch a valid release JSON from the remote", "Network error"},
      {"network unreachable", "Network error"},
      {"curl: (7) Failed to connect to 127.0.0.1 port 18444", "Network error"},
      {"bad signature", "Signature verification failed"},
      {"could not verify the archive", "Signature verification failed"},
      {"server answered 404", "Update server unavailable"},
      {"release not found", "Update server unavailable"},
      {"invalid json at line 1", "Invalid update manifest"},
      {"cannot parse the manifest", "Invalid update manifest"},
      // Case-sensitive: these words in capitals belong to no row.
      {"JSON", "Update check failed"},
      {"Network error", "Update check failed"},
      {"Platform", "Update check failed"},
      {"Curl", "Update check failed"},
      {"NOT FOUND", "Update check failed"},
      {"", "Update check failed"},
  };
  for (const auto& [error, message] : cases) {
    EXPECT_EQ(check_error_message(error), message) << error;
  }
}

FeedsResolver fixed_feeds(std::optional<std::string> signed_version) {
  return [signed_version](const ShellHandle&, const std::string& trigger) {
    EXPECT_EQ(trigger, "manual");
    return FeedsResolution{
        {"https://127.0.0.1:18444/u/latest.json", "https://feed%2Dtwo/x.json"}, signed_version, {}};
  };
}

class ManualCheck : public testing::UpdateCheckFixture {
 protected:
  ManualCheck() : UpdateCheckFixture("https://configured/latest.json") {}

  // Runs one check on this thread; the flag is claimed as the menu handler does.
  std::string run(std::optional<std::string> signed_version = std::nullopt) {
    update_check_running = true;
    ::testing::internal::CaptureStdout();
    run_manual_update_check(shell_.handle, "0.4.19", update_check_running,
                            fixed_feeds(std::move(signed_version)));
    return ::testing::internal::GetCapturedStdout();
  }

  std::filesystem::path log_file() const {
    return home_.path() / "Library/Logs/com.vantrel.app/update-error.log";
  }
};

TEST_F(ManualCheck, DiagnosticsThenFeedsThenTheUpdaterAskedAsTheBackgroundCheckDoes) {
  const auto lines = lines_of(run());
  ASSERT_GE(lines.size(), 6u);
  EXPECT_TRUE(lines[0].starts_with("🖥️  Runtime architecture (uname -m): ")) << lines[0];
  EXPECT_GT(lines[0].size(), std::string("🖥️  Runtime architecture (uname -m): ").size());
  // sysctl here knows no such key and writes nothing to its standard output.
  EXPECT_EQ(lines[1], "🔍 Running under Rosetta: ");
  EXPECT_TRUE(lines[2].starts_with("🔍 ")) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("🔍 ")) << lines[3];
  EXPECT_EQ(lines[4], "🔍 Expected platform identifier: darwin-x86_64");
  EXPECT_EQ(lines[5],
            "🌐 Checking update feeds: https://127.0.0.1:18444/u/latest.json, "
            "https://feed%2Dtwo/x.json");

  const auto requests = updater_->check_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].current_version, "0.4.19");
  EXPECT_EQ(requests[0].endpoints,
            (std::vector<std::string>{"https://configured/latest.json",
                                      "https://127.0.0.1:18444/u/latest.json",
                                      "https://feed-two/x.json"}));
  EXPECT_EQ(requests[0].timeout, 300s);
}

// When no feed wins, the resolution hands back every candidate, the configured
// endpoint among them: the line names them all, the updater asks each once.
TEST_F(ManualCheck, TheConfiguredEndpointResolvedAgainIsAskedOnce) {
  update_check_running = true;
  ::testing::internal::CaptureStdout();
  run_manual_update_check(
      shell_.handle, "0.4.19", update_check_running, [](const ShellHandle&, const std::string&) {
        return FeedsResolution{
            {"https://configured/latest.json", "https://feed-two/x.json"}, std::nullopt, {}};
      });
  const auto lines = lines_of(::testing::internal::GetCapturedStdout());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "🌐 Checking update feeds: https://configured/latest.json, "
                      "https://feed-two/x.json"),
            lines.end());
  const auto requests = updater_->check_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].endpoints, (std::vector<std::string>{"https://configured/latest.json",
                                                             "https://feed-two/x.json"}));
}

// Every outcome but a successful install: its last lines, the item's title, the
// events, whether anything was installed, and the flag given back.
TEST_F(ManualCheck, OutcomesTitleTheItemAndReleaseTheFlag) {
  struct Case {
    const char* name;
    UpdaterCheckResult check;
    std::optional<std::string> signed_version;
    std::optional<UpdaterError> install;
    std::vector<std::string> last_lines;
    std::string title;
    bool installs;
    std::vector<std::string> events;
  };
  const UpdaterError fetch{"Network", "Could not fetch a valid release JSON from the remote"};
  const UpdaterError denied{"Io", "Permission denied (os error 13)"};
  PendingUpdate same;
  same.version = "0.4.19";
  const Case cases[] = {
      {"no newer version",
       same,
       "0.4.19",
       std::nullopt,
       {"✅ You are on the latest version (v0.4.19)"},
       "Check for Updates…",
       false,
       {}},
      {"check failed",
       fetch,
       "0.5.0",
       std::nullopt,
       {"❌ Update check failed: Could not fetch a valid release JSON from the remote",
        "🔍 Full error details: Network(\"Could not fetch a valid release JSON from the remote\")",
        "📝 User-friendly error: Network error"},
       "Check for Updates… (Network error)",
       false,
       {}},
      {"no signed version",
       offered_update("0.5.0"),
       std::nullopt,
       std::nullopt,
       {"⚠️ v0.5.0 is not backed by a signed release record; ignored."},
       "Check for Updates… (Network error)",
       false,
       {}},
      {"another signed version",
       offered_update("0.5.0"),
       "0.5.1",
       std::nullopt,
       {"⚠️ v0.5.0 is not backed by a signed release record; ignored."},
       "Check for Updates… (Network error)",
       false,
       {}},
      {"install failed",
       offered_update("0.5.0"),
       "0.5.0",
       denied,
       {"✨ Update found: v0.5.0 (current: v0.4.19)", "⬇️ Downloading update v0.5.0...",
        "❌ Update installation failed: Permission denied (os error 13)",
        "🔍 Full error details: Io(\"Permission denied (os error 13)\")", "🔍 Error type: Io",
        "📝 User-friendly error: Permission denied"},
       "Check for Updates… (Permission denied)",
       true,
       {"$exception", "update_failed"}},
  };
  std::size_t installs_before = 0;
  std::size_t events_before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    updater_->script_checks({c.check});
    updater_->script_install(c.install);
    shell_.tray->clear_changes();

    const auto lines = lines_of(run(c.signed_version));
    ASSERT_GE(lines.size(), c.last_lines.size());
    EXPECT_EQ(std::vector<std::string>(
                  lines.end() - static_cast<std::ptrdiff_t>(c.last_lines.size()), lines.end()),
              c.last_lines);
    EXPECT_EQ(shell_.tray->title("check_updates"), c.title);
    EXPECT_FALSE(update_check_running);

    const std::size_t installs = updater_->install_requests().size();
    EXPECT_EQ(installs - installs_before, c.installs ? 1u : 0u);
    installs_before = installs;

    ASSERT_TRUE(events_.wait_settled(events_before + c.events.size()));
    auto names = events_.event_names();
    ASSERT_EQ(names.size(), events_before + c.events.size());
    std::vector<std::string> sent(names.begin() + static_cast<std::ptrdiff_t>(events_before),
                                  names.end());
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, c.events);
    events_before = names.size();
  }
  EXPECT_TRUE(clock_->sleeps().empty());
  EXPECT_TRUE(shell_.notifier->sent().empty());
}

TEST_F(ManualCheck, FailedInstallIsLoggedAndReportedWithoutTrigger) {
  updater_->script_checks({offered_update("0.5.0")});
  updater_->script_install(UpdaterError{"Io", "No space left on device (os error 28)"});
  testing::write_test_file(log_file(), "an older line\n");

  (void)run("0.5.0");
  (void)run("0.5.0");

  EXPECT_EQ(testing::read_test_file(log_file()),
            "an older line\n"
            "Update failed: No space left on device (os error 28) | Details: "
            "Io(\"No space left on device (os error 28)\")\n"
            "Update failed: No space left on device (os error 28) | Details: "
            "Io(\"No space left on device (os error 28)\")\n");
  EXPECT_EQ(shell_.tray->title("check_updates"), "Check for Updates… (Insufficient disk space)");

  ASSERT_TRUE(events_.wait_for(4));
  for (const auto& payload : events_.payloads()) {
    const auto& properties = payload["properties"];
    EXPECT_EQ(properties["category"], "disk_space") << payload.dump();
    EXPECT_FALSE(properties.contains("trigger")) << payload.dump();
    if (payload["event"] == "update_failed") {
      // The category is the event's only own property; the common ones follow it.
      EXPECT_EQ(properties.begin().key(), "category");
      EXPECT_EQ(std::next(properties.begin()).key(), "$process_person_profile");
    }
  }
}

TEST_F(ManualCheck, LogThatCannotBeOpenedChangesNothingElse) {
  updater_->script_checks({offered_update("0.5.0")});
  updater_->script_install(UpdaterError{"Network", "curl: (56) Recv failure"});
  // A directory where the log file should be.
  std::filesystem::create_directories(log_file());

  const std::string out = run("0.5.0");
  EXPECT_TRUE(out.ends_with("📝 User-friendly error: Network error\n")) << out;
  EXPECT_EQ(out.find("update-error.log"), std::string::npos);
  EXPECT_EQ(shell_.tray->title("check_updates"), "Check for Updates… (Network error)");
  EXPECT_TRUE(events_.wait_for(2));
}

// Without a home directory no log line is written anywhere; the lines, the title and
// the events are those of a check with one. A user namespace maps this process to a
// user the user database does not know, so there is no home to fall back on.
class ManualCheckWithoutHome : public ManualCheck {
 protected:
  static constexpr uid_t kStranger = 54321;

  // Runs in the death-test child.
  void become_a_stranger_and_check(const std::filesystem::path& cwd) {
    if (auto entered = testing::enter_user_namespace(kStranger, kStranger); !entered) {
      std::fprintf(stderr, "no user namespace: %s\n", entered.error().c_str());
      std::_Exit(3);
    }
    ::unsetenv("HOME");
    CHILD_CHECK(!home_dir().has_value());
    CHILD_CHECK(::chdir(cwd.c_str()) == 0);

    const std::string out = run("0.5.0");
    CHILD_CHECK(out.find("🔍 Error type: Io\n") != std::string::npos);
    CHILD_CHECK(out.ends_with("📝 User-friendly error: Permission denied\n"));
    CHILD_CHECK(shell_.tray->title("check_updates") == "Check for Updates… (Permission denied)");
    CHILD_CHECK(!update_check_running);
    CHILD_CHECK(events_.wait_for(2));
    CHILD_CHECK(std::filesystem::is_empty(cwd));
    CHILD_CHECK(!std::filesystem::exists(home_.path() / "Library"));
    std::fprintf(stderr, "checked\n");
    std::_Exit(0);
  }
};

TEST_F(ManualCheckWithoutHome, NothingIsLogged) {
  if (kThreadSanitizer) {
    GTEST_SKIP() << "ThreadSanitizer keeps a thread of its own, and a process with two "
                    "threads cannot enter a new user namespace";
  }
  if (::getpwuid(kStranger) != nullptr) GTEST_SKIP() << "uid 54321 has a passwd entry";
  updater_->script_checks({offered_update("0.5.0")});
  updater_->script_install(UpdaterError{"Io", "Permission denied (os error 13)"});
  testing::TempDir cwd;
  // The check runs on this thread; without the runtime's threads the child is forked
  // from a process with one thread, as a new user namespace requires.
  shell_.services->runtime.reset();
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(become_a_stranger_and_check(cwd.path()), ::testing::ExitedWithCode(0), "checked");
}

// A successful install keeps the flag, titles the item, notifies, reports with the
// bounded wait and pauses 1.2 s before relaunching. The pause is where the test looks
// and ends the child, so no relaunch is attempted from a test program.
class ManualCheckInstalled : public ManualCheck {
 protected:
  // The clock's sleep hook in the death-test child.
  void check_at_the_pause(std::chrono::nanoseconds slept) {
    CHILD_CHECK(slept == 1200ms);
    CHILD_CHECK(update_check_running);
    CHILD_CHECK(shell_.tray->title("check_updates") == "Update installed — restarting…");
    const auto sent = shell_.notifier->sent();
    CHILD_CHECK(sent.size() == 1);
    CHILD_CHECK(sent[0].app_name == "com.vantrel.app");
    CHILD_CHECK(sent[0].title == "Vantrel updated");
    CHILD_CHECK(sent[0].body == "Updated to v0.5.0. Restarting…");
    // Sent with the bounded wait: already out when the pause starts.
    CHILD_CHECK(events_.count() == 1);
    const auto payload = events_.payloads()[0];
    const auto& properties = payload["properties"];
    CHILD_CHECK(payload["event"] == "update_installed");
    CHILD_CHECK(properties.begin().key() == "to_version");
    CHILD_CHECK(std::next(properties.begin()).key() == "$process_person_profile");
    CHILD_CHECK(properties["to_version"] == "0.5.0");
    CHILD_CHECK(!std::filesystem::exists(log_file()));
    std::fprintf(stderr, "paused before relaunch\n");
    std::_Exit(7);
  }
  void install_in_child() {
    clock_->on_sleep([this](std::chrono::nanoseconds slept) { check_at_the_pause(slept); });
    (void)run("0.5.0");
    std::fprintf(stderr, "returned\n");
    std::_Exit(1);
  }
};

TEST_F(ManualCheckInstalled, NotifiesReportsAndPausesBeforeRelaunch) {
  updater_->script_checks({offered_update("0.5.0")});
  updater_->script_install(std::nullopt);
  shell_.services->runtime.reset();  // fork from one thread: the check runs on this one
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(install_in_child(), ::testing::ExitedWithCode(7), "paused before relaunch");
}

// An updater whose checks wait until the test opens the gate; it has nothing newer.
class GatedUpdater : public UpdaterBackend {
 public:
  UpdaterCheckResult check(const UpdaterRequest& request) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    // Bounded, so a test that fails before opening the gate cannot hang its teardown.
    changed_.wait_for(lock, std::chrono::seconds(30), [this] { return open_; });
    PendingUpdate none;
    none.version = request.current_version;
    return none;
  }
  UpdaterInstallResult download_and_install(const UpdaterRequest&, const PendingUpdate&) override {
    return UpdaterError{"Unexpected", "nothing to install"};
  }
  int checks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
  }
  bool wait_for_check() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 10s, [this] { return waiting_ > 0; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST_F(ManualCheck, ClicksWhileACheckRunsAreRefusedAndTheNextOneRuns) {
  auto gated = std::make_shared<GatedUpdater>();
  shell_.services->updater = gated;
  auto wait_released = [] {
    for (int i = 0; i < 1000 && update_check_running; ++i) std::this_thread::sleep_for(10ms);
    return !update_check_running;
  };

  EXPECT_TRUE(click("check_updates").ends_with("ℹ️ Update check initiated in background\n"));
  ASSERT_TRUE(gated->wait_for_check());
  EXPECT_EQ(click("check_updates"),
            "🔍 Checking for updates...\nℹ️ An update check is already running.\n");
  EXPECT_EQ(shell_.tray->title("check_updates"), "Checking for updates…");
  gated->open();
  ASSERT_TRUE(wait_released());
  EXPECT_EQ(shell_.tray->title("check_updates"), "Check for Updates…");

  EXPECT_TRUE(click("check_updates").ends_with("ℹ️ Update check initiated in background\n"));
  ASSERT_TRUE(wait_released());
  EXPECT_EQ(gated->checks(), 2);
  ASSERT_TRUE(events_.wait_for(2));
  EXPECT_EQ(events_.event_names(), (std::vector<std::string>{"update_check", "update_check"}));
}

}  // namespace
}  // namespace vantrel
