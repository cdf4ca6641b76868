/*
 * Tests the text helpers behind panic reports. scrub_user_dirs replaces the user-name segment
 * after a home prefix with ~. shorten_source_path reduces a source path to a short tail with
 * forward slashes. panic_exception_report uses both to fill an ExceptionReport. The cases fix the
 * edges: which prefixes count, where a user name ends, and where a shortened path starts.
 */
#include <gtest/gtest.h>

#include "telemetry/panic_report.h"

namespace vantrel {
namespace {

struct TextCase {
  std::string in;
  std::string out;
};

class ScrubUserDirs : public ::testing::TestWithParam<TextCase> {};

TEST_P(ScrubUserDirs, ReplacesUserNamesAfterHomePrefixes) {
  // The output must equal the expected text exactly, so any extra or missing replacement fails.
  EXPECT_EQ(scrub_user_dirs(GetParam().in), GetParam().out);
}

// /Users/, /home/ and their backslash and lowercase forms count as prefixes, but /Home/ does not.
// A name ends at a slash, backslash, quote, newline or the end of the text, but not at a space.
// Scanning continues after a replacement, so every later prefix is also scrubbed. An empty name,
// as in /Users//x or a trailing /Users/, is left alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScrubUserDirs,
    ::testing::Values(
        TextCase{"panicked at /Users/alice/dev/x.rs:3:5\nopen /home/bob/notes failed",
                 "panicked at /Users/~/dev/x.rs:3:5\nopen /home/~/notes failed"},
        TextCase{"/Users/alice/x", "/Users/~/x"},
        TextCase{"/Users/alice/Users/bob", "/Users/~/Users/~"},
        TextCase{"ends with /Users/", "ends with /Users/"}, TextCase{"/Users//x", "/Users//x"},
        TextCase{"C:\\Users\\bob\\AppData", "C:\\Users\\~\\AppData"},
        TextCase{"/users/carol", "/users/~"}, TextCase{"\\users\\dave", "\\users\\~"},
        // A space does not end a user name.
        TextCase{"/users/carol and \\users\\dave", "/users/~\\users\\~"},
        TextCase{"/Home/erin", "/Home/erin"}, TextCase{"'/Users/John Smith'", "'/Users/~'"},
        TextCase{"\"/home/eve\" x", "\"/home/~\" x"},
        TextCase{"at the end /home/frank", "at the end /home/~"},
        TextCase{"/home/g\nnext", "/home/~\nnext"}, TextCase{"/home/j\u00fcrgen/x", "/home/~/x"},
        TextCase{"no paths at all", "no paths at all"}, TextCase{"", ""}));

class ShortenSourcePath : public ::testing::TestWithParam<TextCase> {};

TEST_P(ShortenSourcePath, KeepsTheUsefulTail) {
  // The expected paths use forward slashes, so any backslashes in the input must be converted.
  EXPECT_EQ(shorten_source_path(GetParam().in), GetParam().out);
}

// The tail starts at the directory just before the last src segment, for example b/src/c.rs from
// /a/src/b/src/c.rs. Without src, an absolute path keeps its last two parts. A path with nothing
// before src, a relative path or a single file name is kept whole. Backslashes always become
// slashes.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShortenSourcePath,
    ::testing::Values(TextCase{"/a/b/pkg-1.2.3/src/x.rs", "pkg-1.2.3/src/x.rs"},
                      TextCase{"/a/src/b/src/c.rs", "b/src/c.rs"},
                      TextCase{"C:\\work\\app\\src\\main.rs", "app/src/main.rs"},
                      TextCase{"/x/y/z.rs", "y/z.rs"}, TextCase{"/src/a.rs", "/src/a.rs"},
                      TextCase{"app\\src\\main.rs", "app/src/main.rs"},
                      TextCase{"core/sweep.cpp", "core/sweep.cpp"}, TextCase{"/a.cpp", "/a.cpp"},
                      // Where our own sources are built from.
                      TextCase{"/work/main/telemetry/panic_report.cpp",
                               "telemetry/panic_report.cpp"},
                      TextCase{"/work/main/platform/linux/main_loop.cpp", "linux/main_loop.cpp"},
                      TextCase{"/home/alice/vantrel/app/main.cpp", "app/main.cpp"}));

TEST(PanicExceptionReport, DescribesThePanicWithItsThread) {
  PanicInfo info{"open /home/alice/.config failed",
                 PanicLocation{"/work/main/core/sweep.cpp", 41, 7}};
  ExceptionReport report = panic_exception_report(info, "sweep-worker");
  // The message is "panicked at file:line:column:", a newline, and then the panic text with user
  // names scrubbed.
  EXPECT_EQ(report.message,
            "panicked at /work/main/core/sweep.cpp:41:7:\nopen /home/~/.config failed");
  ASSERT_EQ(report.properties.size(), 2u);
  EXPECT_EQ(report.properties[0].key, "panic_location");
  // The location property, and the fingerprint after "panic:", use the shortened path with the
  // line only, not the column.
  EXPECT_EQ(report.properties[0].value, "core/sweep.cpp:41");
  EXPECT_EQ(report.properties[1].key, "panic_thread");
  EXPECT_EQ(report.properties[1].value, "sweep-worker");
  EXPECT_EQ(report.fingerprint, "panic:core/sweep.cpp:41");
  ASSERT_TRUE(report.frame);
  // The frame function is "panic in " followed by the thread name.
  EXPECT_EQ(report.frame->function, "panic in sweep-worker");
  EXPECT_EQ(report.frame->filename, "core/sweep.cpp");
  EXPECT_EQ(report.frame->line, 41u);
  EXPECT_EQ(report.kind, "panic");
  EXPECT_EQ(report.level, "error");
  EXPECT_FALSE(report.handled);
}

TEST(PanicExceptionReport, MessageThatIsNotTextEndsWithTheColumn) {
  PanicInfo info{std::nullopt, PanicLocation{"/Users/bob/src/a.cpp", 3, 9}};
  ExceptionReport report = panic_exception_report(info, "unnamed");
  // The location in the message is scrubbed; the shortened file path is not.
  EXPECT_EQ(report.message, "panicked at /Users/~/src/a.cpp:3:9");
  // The segment before src in /Users/bob/src/a.cpp is the user name itself, so the src rule keeps
  // it.
  EXPECT_EQ(report.properties[0].value, "bob/src/a.cpp:3");
  EXPECT_EQ(report.frame->function, "panic in unnamed");
}

TEST(PanicExceptionReport, RelativeFileKeepsItsWholePath) {
  PanicInfo info{"x", PanicLocation{"app\\menu\\events.cpp", 1, 1}};
  // A relative path of three parts without src is not cut to two parts; only its backslashes
  // change.
  EXPECT_EQ(panic_exception_report(info, "main").properties[0].value, "app/menu/events.cpp:1");
}

}  // namespace
}  // namespace vantrel
