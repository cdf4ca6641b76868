// The sweep report: events, the notification text, and the sweep counter with the
// once-only recommendation ask.
#include "core/sweep_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "localisation/i18n.h"
#include "platform/fs.h"
#include "tests/support/telemetry_testing.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/core/sweep_fixture.h"

namespace vantrel {
namespace {

using testing::FakeShell;
using testing::read_test_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_test_file;
namespace tt = telemetry_testing;

// The keys of an event's own properties, in payload order, limited to `keys`.
std::vector<std::string> keys_in_order(const nlohmann::ordered_json& payload,
                                       const std::vector<std::string>& keys) {
  // Walks the properties in stored order, which ordered_json keeps as inserted, and keeps only
  // listed keys. A listed key that is missing just does not appear, so one vector checks presence
  // and order together.
  std::vector<std::string> found;
  for (const auto& item : payload["properties"].items()) {
    if (std::find(keys.begin(), keys.end(), item.key()) != keys.end()) found.push_back(item.key());
  }
  return found;
}

class SweepReport : public ::testing::Test {
 protected:
  void SetUp() override {
    tt::ensure_test_telemetry();
    set_language("en");
  }
  // The language is process-wide and some rows switch it to German, so it is put back for later
  // tests.
  void TearDown() override { set_language("en"); }

  std::filesystem::path data_dir() const {
    return home_.path() / "Library/Application Support/com.vantrel.app";
  }

  // Members build in order: the temporary home exists before HOME points at it, and CI stays
  // absent for the whole test.
  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv no_ci_{"CI", std::nullopt};
  FakeShell shell_;
};

TEST_F(SweepReport, SendsKillSweepAndTheAnomalyOnlyWithSurvivors) {
  tt::ScopedCaptureRecorder recorder;
  // The first report has no survivors and sends only kill_sweep. The second, with one survivor,
  // sends kill_sweep and sweep_anomaly, so three events arrive in all.
  SweepResult result{5, 2, 0, 3, 0};
  report_sweep(result);
  result.survivors = 1;
  report_sweep(result);
  ASSERT_TRUE(recorder.wait_settled(3));
  ASSERT_EQ(recorder.count(), 3U);
  std::vector<nlohmann::ordered_json> kill_sweeps;
  std::vector<nlohmann::ordered_json> anomalies;
  for (const auto& p : recorder.payloads()) {
    if (p["event"] == "kill_sweep") kill_sweeps.push_back(p);
    if (p["event"] == "sweep_anomaly") anomalies.push_back(p);
  }
  ASSERT_EQ(kill_sweeps.size(), 2U);
  ASSERT_EQ(anomalies.size(), 1U);
  const auto& props = kill_sweeps[0]["properties"];
  // survivors is asked for but must be absent, because the survivor count travels only in the
  // anomaly event.
  EXPECT_EQ(keys_in_order(kill_sweeps[0], {"closed_count", "force_closed", "finder_windows",
                                           "session_ended", "survivors"}),
            (std::vector<std::string>{"closed_count", "force_closed", "finder_windows",
                                      "session_ended"}));
  // Checks the JSON type as well, not only that the value equals 5.
  EXPECT_TRUE(props["closed_count"].is_number_unsigned());
  EXPECT_EQ(props["closed_count"], 5);
  EXPECT_EQ(props["force_closed"], 2);
  EXPECT_EQ(props["finder_windows"], 3);
  EXPECT_EQ(props["session_ended"], 0);
  const auto& anomaly = anomalies[0]["properties"];
  EXPECT_EQ(keys_in_order(anomalies[0], {"category", "count"}),
            (std::vector<std::string>{"category", "count"}));
  EXPECT_EQ(anomaly["category"], "survivor_after_force");
  EXPECT_TRUE(anomaly["count"].is_number_unsigned());
  EXPECT_EQ(anomaly["count"], 1);
}

TEST_F(SweepReport, MessageJoinsTheFinderTextWithOneBlankInTheCurrentLanguage) {
  struct Row {
    const char* language;
    SweepResult result;
    std::string text;
  };
  // The Finder sentence follows only for a nonzero Finder count, after one space. The last row
  // uses the largest 64-bit value to show that the count is printed whole.
  const std::vector<Row> rows = {
      {"en", {4, 0, 0, 0, 0}, "Closed 4 application(s)."},
      {"en", {4, 0, 0, 2, 0}, "Closed 4 application(s). Also closed 2 Finder window(s)."},
      {"de", {0, 0, 0, 0, 0}, "0 Anwendung(en) geschlossen."},
      {"de",
       {1, 0, 0, 18446744073709551615ULL, 0},
       "1 Anwendung(en) geschlossen. Außerdem 18446744073709551615 Finder-Fenster geschlossen."},
  };
  for (const Row& row : rows) {
    set_language(row.language);
    EXPECT_EQ(build_sweep_message(row.result), row.text);
  }
}

TEST_F(SweepReport, CounterCountsUntilTheAskIsShownOnce) {
  struct Row {
    const char* name;
    std::optional<std::string> sweeps_before;
    bool ask_done_before;
    std::optional<std::string> sweeps_after;
    bool asked;
  };
  // Each row runs one sweep: the count goes up by one, and at three or more the ask is added. For
  // example, " 7\n" reads as 7, becomes 8 and asks. Content such as "-1", "abc", "" or
  // "4294967296" counts as none and gives 1, and a count at 4294967295 stays put. Once ask_done
  // exists, the file is neither advanced nor created.
  const std::vector<Row> rows = {
      {"no file", std::nullopt, false, "1", false},
      {"one earlier", "1", false, "2", false},
      {"third sweep", "2", false, "3", true},
      {"line feed and blanks", " 7\n", false, "8", true},
      {"plus sign", "+1", false, "2", false},
      {"not a number", "abc", false, "1", false},
      {"negative", "-1", false, "1", false},
      {"empty", "", false, "1", false},
      {"not UTF-8", "2\xff", false, "1", false},
      {"above 32 bits", "4294967296", false, "1", false},
      {"saturated", "4294967295", false, "4294967295", true},
      {"ask already shown", "2", true, "2", false},
      {"ask shown, no count", std::nullopt, true, std::nullopt, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row starts with no data directory, so no file from an earlier row is read.
    std::filesystem::remove_all(data_dir());
    if (row.sweeps_before) write_test_file(data_dir() / "sweeps", *row.sweeps_before);
    if (row.ask_done_before) write_test_file(data_dir() / "ask_done", "");
    tt::ScopedCaptureRecorder recorder;
    std::string text = "Closed 1 application(s).";
    // The ask is appended to `text` in place; rows without it expect the text unchanged.
    record_sweep_and_maybe_ask(shell_.handle(), text);
    if (row.sweeps_after) {
      EXPECT_EQ(read_test_file(data_dir() / "sweeps"), *row.sweeps_after);
    } else {
      EXPECT_FALSE(path_exists(data_dir() / "sweeps"));
    }
    if (row.asked) {
      EXPECT_EQ(text, "Closed 1 application(s).\n\nEnjoying Vantrel? Ways to help: " +
                          std::string(RECOMMENDATION_PAGE_URL));
      EXPECT_EQ(read_test_file(data_dir() / "ask_done"), "1");
      ASSERT_TRUE(recorder.wait_for(1));
      EXPECT_EQ(recorder.event_names(), std::vector<std::string>{"ask_shown"});
    } else {
      EXPECT_EQ(text, "Closed 1 application(s).");
      EXPECT_EQ(path_exists(data_dir() / "ask_done"), row.ask_done_before);
      // Events are awaited elsewhere with wait_for, so a short pause lets a stray one arrive
      // before zero is checked.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(recorder.count(), 0U);
    }
  }
}

TEST_F(SweepReport, AFailedAskDoneWriteKeepsTheCountAndShowsNoAsk) {
  write_test_file(data_dir() / "sweeps", "2");
  // A dangling link: "ask_done" does not exist, and writing through it fails.
  std::filesystem::create_symlink(data_dir() / "missing" / "ask_done", data_dir() / "ask_done");
  tt::ScopedCaptureRecorder recorder;
  std::string text = "Closed 1 application(s).";
  record_sweep_and_maybe_ask(shell_.handle(), text);
  // The count still advances to 3, yet the ask text and the ask_shown event are withheld because
  // ask_done could not be recorded.
  EXPECT_EQ(read_test_file(data_dir() / "sweeps"), "3");
  EXPECT_EQ(text, "Closed 1 application(s).");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(recorder.count(), 0U);

  // The next sweep tries again and, with the write working, shows the ask.
  std::filesystem::remove(data_dir() / "ask_done");
  // On this fourth sweep the count becomes 4, still at least three, and the ask is added now that
  // ask_done can be written.
  record_sweep_and_maybe_ask(shell_.handle(), text);
  EXPECT_EQ(read_test_file(data_dir() / "sweeps"), "4");
  EXPECT_THAT(text, ::testing::EndsWith(std::string(RECOMMENDATION_PAGE_URL)));
  ASSERT_TRUE(recorder.wait_for(1));
  EXPECT_EQ(recorder.event_names(), std::vector<std::string>{"ask_shown"});
}

TEST_F(SweepReport, AFailedSweepsWriteSkipsTheAsk) {
  // A directory where the sweeps file should be makes its write fail; then the ask is skipped and
  // ask_done is never written.
  std::filesystem::create_directories(data_dir() / "sweeps");
  std::string text = "Closed 1 application(s).";
  record_sweep_and_maybe_ask(shell_.handle(), text);
  EXPECT_EQ(text, "Closed 1 application(s).");
  EXPECT_FALSE(path_exists(data_dir() / "ask_done"));
}

TEST_F(SweepReport, TheFullReportNotifiesWithTheAskOnTheThirdSweep) {
  write_test_file(data_dir() / "sweeps", "2");
  tt::ScopedCaptureRecorder recorder;
  // With two earlier sweeps this one is the third, so the single notification carries the closing
  // text plus the ask, and both events are sent in either order.
  run_sweep_report(shell_.handle(), SweepResult{2, 0, 0, 0, 0});
  ASSERT_EQ(shell_.notifier->shown().size(), 1U);
  const auto shown = shell_.notifier->shown()[0];
  EXPECT_EQ(shown.app_name, "com.vantrel.app");
  EXPECT_EQ(shown.title, "Vantrel");
  EXPECT_EQ(shown.body, "Closed 2 application(s).\n\nEnjoying Vantrel? Ways to help: " +
                            std::string(RECOMMENDATION_PAGE_URL));
  ASSERT_TRUE(recorder.wait_for(2));
  EXPECT_THAT(recorder.event_names(), ::testing::UnorderedElementsAre("kill_sweep", "ask_shown"));
}

}  // namespace
}  // namespace vantrel
