/*
 * Tests LoginAutostart, which pairs the launch agent property list with a session desktop entry
 * and keeps the two in step. The tests cover first-run setup, the auto_start menu toggle, failure
 * reporting, an app path that is not UTF-8, and the autostart plugin's alignment at setup.
 * Fixtures extend AppFixture with a real manager under a temporary HOME, with XDG_CONFIG_HOME
 * unset. Each test checks the files on disk, the console output, notifications, the menu check
 * mark and the telemetry events.
 */
#include "app/login_autostart.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "app/autostart_plugin.h"
#include "app/menu_events.h"
#include "app/setup.h"
#include "platform/linux/xdg_autostart.h"
#include "tests/support/hostile_files.h"
#include "tests/unit/app_actions/fixture.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::AppFixture;
using testing::ScopedEnv;
using testing::TempDir;

// The manager the autostart plugin registers, for the test executable.
std::shared_ptr<LoginAutostart> real_manager() {
  // The agent points at the test executable's canonical path, which exists and is absolute, so
  // enable's path checks pass.
  return std::make_shared<LoginAutostart>(
      LaunchAgentAutostart("Vantrel", *canonical_executable_path()),
      make_session_autostart("Vantrel", "com.vantrel.app"));
}

// The application with real start-at-login files under its own HOME. Telemetry has
// made the data folder by the time setup runs, so "Library" is there.
class LoginAutostartFiles : public AppFixture {
 protected:
  // Also made here for tests that call enable directly, without setup.
  LoginAutostartFiles() : AppFixture(real_manager()) {
    fs::create_directories(home_.path() / "Library");
  }
  LoginAutostart& manager() {
    // The registered manager is the LoginAutostart passed to AppFixture; the cast gives access to
    // agent() and align_session_record.
    return dynamic_cast<LoginAutostart&>(*shell_.handle.try_state<AutostartManager>());
  }
  fs::path agent_file() const { return home_.path() / "Library/LaunchAgents/Vantrel.plist"; }
  fs::path entry_file() const { return home_.path() / ".config/autostart/com.vantrel.app.desktop"; }
  std::string expected_entry() {
    // Built from the agent's own app path, so the entry and the property list name the same
    // program.
    return *xdg_autostart_entry("Vantrel", manager().agent().app_path());
  }
  // Both files as a login would find them: none, or both with their exact text.
  void expect_files(bool on) {
    EXPECT_EQ(fs::exists(agent_file()), on);
    EXPECT_EQ(fs::exists(entry_file()), on);
    // Text is compared only when the entry is a regular file; a directory standing in its place
    // still counts as existing.
    if (on && fs::is_regular_file(entry_file())) {
      EXPECT_EQ(testing::read_test_file(entry_file()), expected_entry());
      EXPECT_EQ(testing::read_test_file(agent_file()), manager().agent().plist());
    }
  }

  // With the variable unset, the entry is expected under HOME/.config/autostart, as entry_file
  // assumes.
  ScopedEnv config_env_{"XDG_CONFIG_HOME", std::nullopt};
};

// First-run setup turns start-at-login on: both files are written, autostart_enabled is among the
// first three events, and one notification joins the two first-run texts. The menu item is
// checked.
TEST_F(LoginAutostartFiles, FirstRunWritesBothFiles) {
  ASSERT_NO_FATAL_FAILURE(run_setup());
  expect_files(true);
  ASSERT_TRUE(events_.wait_for(3));
  auto names = events_.event_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "autostart_enabled"), names.end());
  ASSERT_EQ(shell_.notifier->sent().size(), 1u);
  EXPECT_EQ(shell_.notifier->sent()[0].body,
            t("first_run_menubar") + " " + t("first_run_autostart"));
  EXPECT_EQ(shell_.tray->item("auto_start").checked, true);
}

// A file standing at .config/autostart makes enabling fail. The first console line carries the
// error, the property list is not left behind, and the notification drops the autostart sentence.
// The menu stays unchecked and no enabled event is sent.
TEST_F(LoginAutostartFiles, FirstRunThatCannotWriteTheEntryLeavesStartAtLoginOff) {
  testing::write_test_file(home_.path() / ".config/autostart", "in the way");
  std::string out;
  ASSERT_NO_FATAL_FAILURE(out = run_setup());
  EXPECT_EQ(testing::lines_of(out)[0],
            "❌ Couldn't enable start-at-login by default: Not a directory")
      << out;
  EXPECT_FALSE(fs::exists(agent_file()));
  ASSERT_EQ(shell_.notifier->sent().size(), 1u);
  EXPECT_EQ(shell_.notifier->sent()[0].body, t("first_run_menubar"));
  EXPECT_EQ(shell_.tray->item("auto_start").checked, false);
  ASSERT_TRUE(events_.wait_for(2));
  auto names = events_.event_names();
  EXPECT_EQ(std::find(names.begin(), names.end(), "autostart_enabled"), names.end());
}

// Starting from on, each click flips the state to off, on, off. Both files follow, a successful
// click prints nothing and sends no notification, and the single event names the new state.
TEST_F(LoginAutostartFiles, MenuToggleRemovesAndRewritesBoth) {
  ASSERT_TRUE(manager().enable().ok());
  expect_files(true);
  for (bool on : {false, true, false}) {
    SCOPED_TRACE(on ? "turned on" : "turned off");
    telemetry_testing::ScopedCaptureRecorder events;
    EXPECT_EQ(click("auto_start"), "");
    expect_files(on);
    EXPECT_EQ(shell_.tray->item("auto_start").checked, on);
    ASSERT_TRUE(events.wait_for(1));
    EXPECT_EQ(events.payloads()[0]["event"], on ? "autostart_enabled" : "autostart_disabled");
  }
  EXPECT_TRUE(shell_.notifier->sent().empty());
}

// Each case blocks one side of the change. The click prints the error, adds one notification and
// leaves the check mark as it was. Its event reports the unchanged state, and both files still
// match that state, so a half-done change is not left behind.
TEST_F(LoginAutostartFiles, AFailedChangeIsReportedAndLeavesBothAsTheyWere) {
  const struct {
    const char* name;
    bool on_before;
    void (*block)(const fs::path& home);
    std::string error;       // the service's error text, as the console line ends
    bool as_a_user = false;  // the click runs without root's power over folder modes
  } cases[] = {
      // Root ignores folder modes: a failure is made by what stands in the way, or by a
      // click without that power.
      {"autostart folder blocked", false,
       [](const fs::path& home) { testing::write_test_file(home / ".config/autostart", "x"); },
       "Not a directory"},
      {"configuration folder blocked", false,
       [](const fs::path& home) { testing::write_test_file(home / ".config", "x"); },
       "Not a directory"},
      {"autostart folder read-only", false,
       [](const fs::path& home) {
         // Only the owner's read and execute bits remain; root ignores them, hence as_a_user.
         fs::create_directories(home / ".config/autostart");
         fs::permissions(home / ".config/autostart", fs::perms::owner_read | fs::perms::owner_exec);
       },
       "Permission denied", true},
      {"property list folder missing", false,
       [](const fs::path& home) { fs::remove_all(home / "Library"); }, "No such file or directory"},
      {"entry cannot be removed", true,
       [](const fs::path& home) {
         // A non-empty directory at the entry's path cannot be removed as a file, giving "Is a
         // directory"; the property list case below works the same way.
         auto entry = home / ".config/autostart/com.vantrel.app.desktop";
         fs::remove(entry);
         fs::create_directories(entry / "x");
       },
       "Is a directory"},
      {"property list cannot be removed", true,
       [](const fs::path& home) {
         auto agent = home / "Library/LaunchAgents/Vantrel.plist";
         fs::remove(agent);
         fs::create_directories(agent / "x");
       },
       "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from no records and an empty Library, so only its block decides the
    // outcome.
    fs::remove_all(home_.path() / ".config");
    fs::remove_all(home_.path() / "Library");
    fs::create_directories(home_.path() / "Library");
    if (c.on_before) {
      ASSERT_TRUE(manager().enable().ok());
    }
    c.block(home_.path());
    const std::string verb = c.on_before ? "disable" : "enable";
    telemetry_testing::ScopedCaptureRecorder events;
    const auto notes_before = shell_.notifier->sent().size();

    std::optional<testing::ScopedFileModesApply> as_a_user;
    if (c.as_a_user) as_a_user.emplace();
    // Worked example: with the autostart folder blocked while off, the line is "❌ Failed to enable
    // auto-start: Not a directory".
    EXPECT_EQ(click("auto_start"), "❌ Failed to " + verb + " auto-start: " + c.error + "\n");
    as_a_user.reset();
    ASSERT_EQ(shell_.notifier->sent().size(), notes_before + 1);
    EXPECT_EQ(shell_.notifier->sent().back().body, "Couldn't " + verb + " start-at-login.");
    EXPECT_EQ(shell_.tray->item("auto_start").checked, c.on_before);
    ASSERT_TRUE(events.wait_for(1));
    EXPECT_EQ(events.payloads()[0]["event"],
              c.on_before ? "autostart_enabled" : "autostart_disabled");
    // The session starts the program exactly when the menu says it is on.
    EXPECT_EQ(fs::exists(entry_file()), c.on_before);
    EXPECT_EQ(fs::exists(agent_file()), c.on_before);
  }
}

// A bundle in a folder whose name is not UTF-8 ("caf" and the Latin-1 byte of e acute),
// and a decoy at the name that folder has with that byte replaced by U+FFFD.
struct BundleInAFolderNotUtf8 {
  // Both scripts exist and are executable, so only the folder name tells them apart; a record
  // naming the decoy would be found by expect_nothing_written.
  BundleInAFolderNotUtf8() {
    testing::write_test_executable(exe, "#!/bin/sh\n");
    testing::write_test_executable(decoy, "#!/bin/sh\n");
  }
  TempDir dir;
  const std::string tail = "/Vantrel.app/Contents/MacOS/vantrel";
  const fs::path exe = dir.path().string() + "/caf\xe9" + tail;
  const fs::path decoy = dir.path().string() + "/caf\xef\xbf\xbd" + tail;
};

// The application started from that bundle, with real start-at-login files.
class LoginAutostartFromAFolderNotUtf8 : public BundleInAFolderNotUtf8, public AppFixture {
 protected:
  // BundleInAFolderNotUtf8 is the first base, so exe is constructed before AppFixture receives a
  // manager built from it.
  LoginAutostartFromAFolderNotUtf8()
      : AppFixture(std::make_shared<LoginAutostart>(
            LaunchAgentAutostart("Vantrel", exe.string()),
            make_session_autostart("Vantrel", "com.vantrel.app"))) {
    // Other programs' records, which nothing here may touch.
    testing::write_test_file(home_.path() / ".config/autostart/other.desktop", "other entry\n");
    testing::write_test_file(home_.path() / "Library/LaunchAgents/other.plist", "other list\n");
  }
  LoginAutostart& manager() {
    return dynamic_cast<LoginAutostart&>(*shell_.handle.try_state<AutostartManager>());
  }
  // Neither record of this program exists, the others are as they were, and no file
  // under HOME names the decoy.
  void expect_nothing_written() {
    EXPECT_FALSE(fs::exists(home_.path() / "Library/LaunchAgents/Vantrel.plist"));
    EXPECT_FALSE(fs::exists(home_.path() / ".config/autostart/com.vantrel.app.desktop"));
    EXPECT_EQ(testing::read_test_file(home_.path() / ".config/autostart/other.desktop"),
              "other entry\n");
    EXPECT_EQ(testing::read_test_file(home_.path() / "Library/LaunchAgents/other.plist"),
              "other list\n");
    // Searches every regular file under HOME for the decoy's folder name.
    for (const auto& entry : fs::recursive_directory_iterator(home_.path())) {
      if (!entry.is_regular_file()) continue;
      EXPECT_EQ(testing::read_test_file(entry.path()).find("caf\xef\xbf\xbd"), std::string::npos)
          << entry.path();
    }
  }
  // The message names the decoy's path, since the invalid byte is shown replaced.
  const std::string error = "app path is not UTF-8: " + decoy.string();
  ScopedEnv config_env_{"XDG_CONFIG_HOME", std::nullopt};
};

// Setup carries on after the refusal: the first_run_done marker is still written and one
// notification goes out without the autostart sentence.
TEST_F(LoginAutostartFromAFolderNotUtf8, FirstRunSaysWhyStartAtLoginStaysOffAndCarriesOn) {
  std::string out;
  ASSERT_NO_FATAL_FAILURE(out = run_setup());
  EXPECT_EQ(testing::lines_of(out)[0], "❌ Couldn't enable start-at-login by default: " + error)
      << out;
  expect_nothing_written();
  ASSERT_EQ(shell_.notifier->sent().size(), 1u);
  EXPECT_EQ(shell_.notifier->sent()[0].body, t("first_run_menubar"));
  EXPECT_EQ(shell_.tray->item("auto_start").checked, false);
  EXPECT_TRUE(fs::exists(data_dir() / "first_run_done"));
  ASSERT_TRUE(events_.wait_for(2));
  auto names = events_.event_names();
  EXPECT_EQ(std::find(names.begin(), names.end(), "autostart_enabled"), names.end());
}

// A second click repeats the same refusal. Each click reports autostart_disabled and writes
// nothing.
TEST_F(LoginAutostartFromAFolderNotUtf8, TheMenuToggleSaysWhyAndChangesNothing) {
  for (int click_number : {1, 2}) {
    SCOPED_TRACE(click_number);
    telemetry_testing::ScopedCaptureRecorder events;
    EXPECT_EQ(click("auto_start"), "❌ Failed to enable auto-start: " + error + "\n");
    EXPECT_EQ(shell_.notifier->sent().back().body, "Couldn't enable start-at-login.");
    EXPECT_EQ(shell_.tray->item("auto_start").checked, false);
    ASSERT_TRUE(events.wait_for(1));
    EXPECT_EQ(events.payloads()[0]["event"], "autostart_disabled");
    expect_nothing_written();
  }
}

// A property list left from a folder the bundle was moved out of gets no session
// record naming another path.
TEST_F(LoginAutostartFromAFolderNotUtf8, NoSessionRecordBesideAnEarlierPropertyList) {
  // An earlier property list with other text is present. Aligning refuses with "Invalid argument"
  // rather than write an entry for a path it cannot represent, and it leaves the list unchanged.
  testing::write_test_file(home_.path() / "Library/LaunchAgents/Vantrel.plist", "earlier\n");
  auto aligned = manager().align_session_record();
  ASSERT_FALSE(aligned.ok());
  EXPECT_EQ(aligned.error(), "Invalid argument");
  EXPECT_FALSE(fs::exists(home_.path() / ".config/autostart/com.vantrel.app.desktop"));
  EXPECT_EQ(testing::read_test_file(home_.path() / "Library/LaunchAgents/Vantrel.plist"),
            "earlier\n");
}

// Plugin setup makes the entry follow the property list. A list alone gets the expected entry, and
// an entry alone is removed. When both exist the entry is kept even if its text differs, and when
// neither exists nothing is made.
TEST_F(LoginAutostartFiles, ThePluginBringsTheEntryInLineWithThePropertyList) {
  const struct {
    const char* name;
    bool agent;
    std::optional<std::string> entry_before;
    std::optional<std::string> entry_after;  // "expected" stands for the entry's own text
  } cases[] = {
      {"property list alone gets its entry", true, std::nullopt, "expected"},
      {"entry alone is removed", false, "[Desktop Entry]\n", std::nullopt},
      {"both stay as they are", true, "kept\n", "kept\n"},
      {"neither", false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.path() / ".config");
    fs::remove_all(home_.path() / "Library/LaunchAgents");
    if (c.agent) testing::write_test_file(agent_file(), manager().agent().plist());
    if (c.entry_before) testing::write_test_file(entry_file(), *c.entry_before);

    // A fresh shell, so the plugin registers its own manager, which must be a LoginAutostart.
    auto shell = fake::make_fake_shell(build_tray_menu());
    ASSERT_TRUE(autostart_plugin().setup(shell.handle).ok());
    ASSERT_NE(std::dynamic_pointer_cast<LoginAutostart>(shell.handle.try_state<AutostartManager>()),
              nullptr);

    ASSERT_EQ(fs::exists(entry_file()), c.entry_after.has_value());
    if (c.entry_after) {
      EXPECT_EQ(testing::read_test_file(entry_file()),
                *c.entry_after == "expected" ? expected_entry() : *c.entry_after);
    }
    EXPECT_EQ(fs::exists(agent_file()), c.agent) << "the property list is never touched";
  }
}

}  // namespace
}  // namespace vantrel
