// The Finder closer: its script, the parse of its output, and collection of a child
// that stands in for osascript.
#include "core/finder_closer.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vantrel {
namespace {

using testing::TempDir;
using testing::write_test_executable;

TEST(FinderCloseScript, IsTheTenLinesWithTabs) {
  // Spelled out byte for byte: tabs only, no line feed after the last line.
  const std::string_view expected =
      "with timeout of 2 seconds\n"
      "\tif application \"Finder\" is running then\n"
      "\t\ttell application \"Finder\"\n"
      "\t\t\tset n to count of windows\n"
      "\t\t\tclose every window\n"
      "\t\t\treturn n\n"
      "\t\tend tell\n"
      "\tend if\n"
      "end timeout\n"
      "return 0";
  EXPECT_EQ(FINDER_CLOSE_SCRIPT, expected);
  EXPECT_EQ(FINDER_CLOSE_SCRIPT.size(), 197U);
  EXPECT_EQ(FINDER_CLOSER_PROGRAM, "/usr/bin/osascript");
}

TEST(ParseFinderOutput, ReadsOneUnsignedNumber) {
  const std::vector<std::pair<std::string, std::uint64_t>> rows = {
      {"3\n", 3},
      {"  +7 \n", 7},
      {"\xE2\x80\x83"
       "12\xC2\xA0",
       12},  // Unicode white space around it
      {"0\n", 0},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", 0},
      {"-1", 0},
      {"+", 0},
      {"++7", 0},
      {"7 windows", 0},
      {"", 0},
      {"\n", 0},
      {"\xff"
       "7",
       0},
      {"\xEF\xBC\x97", 0},  // a full-width digit is not an ASCII digit
  };
  for (const auto& [text, count] : rows) {
    EXPECT_EQ(parse_finder_output(text), count) << "output: " << text;
  }
}

class FinderCloserChild : public ::testing::Test {
 protected:
  // A program in place of osascript running the given shell body.
  std::string program(const std::string& body) {
    auto path = dir_.path() / ("closer" + std::to_string(++n_));
    write_test_executable(path, "#!/bin/sh\n" + body + "\n");
    return path.string();
  }
  TempDir dir_;
  int n_ = 0;
};

TEST_F(FinderCloserChild, CountsOnlyASuccessfulNumericAnswer) {
  struct Row {
    std::string body;
    std::uint64_t count;
    std::string line;
  };
  const std::vector<Row> rows = {
      {"[ \"$1\" = -e ] && [ \"$#\" = 2 ] || exit 9; printf ' +7 \\n'", 7,
       "🗂️ Closed 7 Finder window(s).\n"},
      {"echo 0", 0, ""},
      {"echo 3; exit 1", 0, ""},
      {"echo 3; kill -9 $$", 0, ""},
      {"printf '3\\377'", 0, ""},
      {"echo 3 >&2", 0, ""},
      // Answers a second after the collection began: well inside its 2-second bound.
      {"sleep 1; echo 4", 4, "🗂️ Closed 4 Finder window(s).\n"},
  };
  for (const Row& row : rows) {
    FinderCloser closer = start_finder_closer(program(row.body));
    ASSERT_TRUE(closer.child.has_value());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(collect_finder_windows(std::move(closer)), row.count) << row.body;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), row.line) << row.body;
  }
}

TEST_F(FinderCloserChild, AMissingProgramGivesZeroWithoutALine) {
  FinderCloser closer = start_finder_closer((dir_.path() / "absent").string());
  EXPECT_FALSE(closer.child.has_value());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(collect_finder_windows(std::move(closer)), 0U);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(FinderCloserChild, AChildStillRunningAtTheBoundGivesZero) {
  FinderCloser closer = start_finder_closer(program("echo 5; exec sleep 30"));
  ASSERT_TRUE(closer.child.has_value());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(collect_finder_windows(std::move(closer)), 0U);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace vantrel
