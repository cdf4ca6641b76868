// Every state file the program reads, against what a hostile environment can put in
// its place: start-up and the sweep go on as they do for a missing file, nothing
// hangs or reads without bound, and the next write puts a regular file back where it
// may write one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/menu_events.h"
#include "app/setup.h"
#include "core/sweep_report.h"
#include "feeds/feed_list.h"
#include "telemetry/config.h"
#include "tests/support/hostile_files.h"
#include "tests/unit/app_actions/fixture.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::HostileCase;
using testing::HostileKind;

class HostileStateFile : public testing::AppFixture,
                         public ::testing::WithParamInterface<HostileCase> {
 protected:
  // Puts this case's kind at the state file; `valid_content` is what a careless
  // reader would find in it (at the start of the large file, in the unreadable one).
  fs::path plant(const char* name, const std::string& valid_content) {
    fs::create_directories(data_dir());
    const fs::path file = data_dir() / name;
    testing::make_hostile_file(file, GetParam().kind, valid_content);
    return file;
  }
  bool is_directory() const { return GetParam().kind == HostileKind::kDirectory; }
};

TEST_P(HostileStateFile, LanguageCountsAsNoChoiceAndTheNextChoiceIsKept) {
  testing::write_test_file(data_dir() / "first_run_done", "1");
  const fs::path file = plant("language", "fr");
  {
    testing::ScopedFileModesApply modes;
    std::string out;
    ASSERT_NO_FATAL_FAILURE(out = run_setup());
    EXPECT_NE(out.find("🌍 Detected language: en\n"), std::string::npos) << out;
  }
  EXPECT_EQ(current_language(), "en");
  EXPECT_EQ(shell_.tray->item("lang_en").checked, true);

  EXPECT_EQ(click("lang_de"), "🌍 Language switched to: de\n");
  EXPECT_EQ(current_language(), "de");
  if (is_directory()) {
    EXPECT_TRUE(fs::is_directory(file)) << "cannot be replaced; the choice holds for this run";
  } else {
    EXPECT_EQ(read_state_file(file), "de");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
  }
  ASSERT_TRUE(events_.wait_for(2));  // "app_launched", "language_changed"
}

TEST_P(HostileStateFile, SweepCounterStartsAgainWithoutTheAsk) {
  // "2" would make this the third sweep, which shows the ask.
  const fs::path file = plant("sweeps", "2");
  std::string text = "closed";
  {
    testing::ScopedFileModesApply modes;
    record_sweep_and_maybe_ask(shell_.handle, text);
  }
  EXPECT_EQ(text, "closed");
  EXPECT_FALSE(fs::exists(data_dir() / "ask_done"));
  if (is_directory()) {
    EXPECT_TRUE(fs::is_directory(file));
    return;
  }
  if (GetParam().kind == HostileKind::kUnreadable) {
    // Unwritable too: left as it is, as a write in place would leave it.
    EXPECT_TRUE(testing::hostile_file_intact(file, GetParam().kind, "2"));
    return;
  }
  EXPECT_EQ(read_state_file(file), "1");
  record_sweep_and_maybe_ask(shell_.handle, text);
  EXPECT_EQ(read_state_file(file), "2");
}

TEST_P(HostileStateFile, AskMarkerCountsAsShown) {
  plant("ask_done", "1");
  std::string text = "closed";
  for (int i = 0; i < 3; ++i) record_sweep_and_maybe_ask(shell_.handle, text);
  EXPECT_EQ(text, "closed");
  EXPECT_FALSE(fs::exists(data_dir() / "sweeps"));
}

TEST_P(HostileStateFile, FirstRunMarkerCountsAsDone) {
  plant("first_run_done", "1");
  ASSERT_NO_FATAL_FAILURE(run_setup());
  EXPECT_TRUE(shell_.notifier->sent().empty()) << "no first-run greeting";
  EXPECT_EQ(autostart_->enable_calls, 0);
  ASSERT_TRUE(events_.wait_for(1));
  EXPECT_EQ(events_.event_names(), std::vector<std::string>{"app_launched"});
}

TEST_P(HostileStateFile, InstallIdIsMadeAnewAndKept) {
  const std::string stored = "0f0e0d0c-0b0a-4908-8706-050403020100";
  const fs::path file = plant("telemetry-id", stored);
  InstallId id;
  {
    testing::ScopedFileModesApply modes;
    id = load_or_create_install_id(data_dir());
  }
  EXPECT_NE(id.id, stored);
  EXPECT_TRUE(is_valid_install_id(id.id)) << id.id;
  EXPECT_EQ(id.ephemeral, is_directory()) << "kept unless a directory is in the way";
  if (!is_directory()) {
    EXPECT_EQ(load_or_create_install_id(data_dir()).id, id.id);
  }
}

TEST_P(HostileStateFile, LearnedFeedListCountsAsNone) {
  plant("update-feeds.json", "{}");
  testing::ScopedFileModesApply modes;
  EXPECT_EQ(load_cached_feeds(data_dir()), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostileStateFile, ::testing::ValuesIn(testing::hostile_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

class LanguageChoice : public testing::AppFixture {};

TEST_F(LanguageChoice, IsKeptForTheNextStartWhereverTheFileCanBeWritten) {
  struct Case {
    const char* name;
    mode_t folder_mode;
    mode_t file_mode;
    const char* next_start;
  };
  const std::vector<Case> cases = {
      {"a writable folder", 0755, 0644, "de"},
      {"a writable folder, a read-only file", 0755, 0444, "fr"},
      {"a read-only folder, a writable file", 0555, 0644, "de"},
      {"a read-only folder and file", 0555, 0444, "fr"},
  };
  fs::create_directories(data_dir());
  testing::write_test_file(data_dir() / "first_run_done", "1");
  const fs::path file = data_dir() / "language";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chmod(data_dir().c_str(), 0755), 0);
    testing::write_test_file(file, "fr");
    ASSERT_EQ(::chmod(file.c_str(), c.file_mode), 0);
    ASSERT_EQ(::chmod(data_dir().c_str(), c.folder_mode), 0);
    {
      testing::ScopedFileModesApply as_a_user;
      EXPECT_EQ(click("lang_de"), "🌍 Language switched to: de\n");
    }
    EXPECT_EQ(current_language(), "de");

    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.file_mode);

    set_language("en");
    ASSERT_NO_FATAL_FAILURE(run_setup());
    EXPECT_EQ(current_language(), c.next_start);
  }
  ASSERT_EQ(::chmod(data_dir().c_str(), 0755), 0);
  // "language_changed" and "app_launched" of each row.
  ASSERT_TRUE(events_.wait_for(2 * cases.size()));
}

class SweepCounter : public testing::AppFixture {};

TEST_F(SweepCounter, CountsOnlyWhereTheFileCanBeWritten) {
  struct Case {
    const char* name;
    mode_t folder_mode;
    mode_t file_mode;
    const char* count;
    bool asked;
  };
  // "2" makes this the third sweep, which shows the ask once "ask_done" is written: a
  // read-only folder takes no new file, so there the ask waits.
  const std::vector<Case> cases = {
      {"a writable folder", 0755, 0644, "3", true},
      {"a writable folder, a read-only file", 0755, 0444, "2", false},
      {"a read-only folder, a writable file", 0555, 0644, "3", false},
      {"a read-only folder and file", 0555, 0444, "2", false},
  };
  fs::create_directories(data_dir());
  const fs::path file = data_dir() / "sweeps";
  std::size_t asks = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chmod(data_dir().c_str(), 0755), 0);
    fs::remove(data_dir() / "ask_done");
    testing::write_test_file(file, "2");
    ASSERT_EQ(::chmod(file.c_str(), c.file_mode), 0);
    ASSERT_EQ(::chmod(data_dir().c_str(), c.folder_mode), 0);
    std::string text = "closed";
    {
      testing::ScopedFileModesApply as_a_user;
      record_sweep_and_maybe_ask(shell_.handle, text);
    }
    EXPECT_EQ(testing::read_test_file(file), c.count);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.file_mode);
    EXPECT_EQ(fs::exists(data_dir() / "ask_done"), c.asked);
    EXPECT_EQ(text != "closed", c.asked) << text;
    if (c.asked) ++asks;
  }
  ASSERT_EQ(::chmod(data_dir().c_str(), 0755), 0);
  ASSERT_TRUE(events_.wait_for(asks));  // "ask_shown"
}

}  // namespace
}  // namespace vantrel
