#include "platform/process.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

using namespace std::chrono_literals;

TEST(Process, CapturesOutputAndExitCode) {
  auto out = command_output("/bin/sh", {"-c", "printf 'a\\nb'; printf err >&2; exit 3"});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->out, "a\nb");
  EXPECT_EQ(out->err, "err");
  EXPECT_EQ(out->exit_code, 3);
}

TEST(Process, SearchesPathAndReportsMissingPrograms) {
  auto found = command_output("true", {});
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(found->exit_code, 0);
  EXPECT_FALSE(command_output("vantrel-no-such-program", {}).ok());
  EXPECT_FALSE(command_output("/usr/bin/osascript-missing", {}).ok());
}

TEST(Process, StandardInputIsEmpty) {
  auto out = command_output("/bin/cat", {});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->out, "");
}

TEST(Process, BoundedCollectKillsAndReapsASlowChild) {
  auto child = Child::spawn("/bin/sleep", {"30"});
  ASSERT_TRUE(child.ok());
  pid_t pid = child->pid();
  auto result = child->collect(100ms);
  EXPECT_FALSE(result.ok());
  EXPECT_NE(::kill(pid, 0), 0) << "the child is reaped, not left as a zombie";
}

TEST(Process, LargeOutputIsReadWhileTheChildRuns) {
  auto out = command_output("/bin/sh", {"-c", "head -c 1000000 /dev/zero"});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->out.size(), 1000000u);
}

}  // namespace
}  // namespace vantrel
