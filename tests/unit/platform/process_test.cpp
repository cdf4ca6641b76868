#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/bounded.h"
#include "tests/support/temp_dir.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::TempDir;

// Starts this process's peak resident size (VmHWM) again from its present size; false
// where the kernel refuses.
bool reset_peak_memory() {
  std::ofstream refs("/proc/self/clear_refs");
  refs << "5";
  refs.flush();
  return refs.good();
}

// This process's peak resident size in KiB.
std::optional<long> peak_memory_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long kib = 0;
  while (status >> key) {
    if (key == "VmHWM:" && status >> kib) return kib;
    status.ignore(4096, '\n');
  }
  return std::nullopt;
}

// What `Child::collect` gave: its error, or the status and words of the child.
std::string outcome(const Result<CommandOutput>& got) {
  if (!got) return got.error();
  return "status " + (got->exit_code ? std::to_string(*got->exit_code) : "none") + ", out \"" +
         got->out + "\", err \"" + got->err + "\"";
}

TEST(Process, CapturesOutputAndExitCode) {
  auto out = command_output("/bin/sh", {"-c", "printf 'a\\nb'; printf err >&2; exit 3"});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->out, "a\nb");
  EXPECT_EQ(out->err, "err");
  EXPECT_EQ(out->exit_code, 3);
}

TEST(Process, TheSignalThatEndsAChildIsKept) {
  auto out = command_output("/bin/sh", {"-c", "kill -SEGV $$"});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->exit_code, std::nullopt);
  EXPECT_EQ(out->signal, SIGSEGV);
  auto exited = command_output("/bin/sh", {"-c", "exit 0"});
  ASSERT_TRUE(exited.ok()) << exited.error();
  EXPECT_EQ(exited->signal, std::nullopt);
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

// A child that floods standard error neither blocks on the full pipe nor fills this
// process's memory: its first words are kept, the rest is read and dropped.
TEST(Process, StandardErrorKeepsItsFirstPartAndDrainsTheRest) {
  const bool peak_reset = reset_peak_memory();
  const std::optional<long> before = peak_memory_kib();
  auto child = Child::spawn(
      "/bin/sh", {"-c", "printf first >&2; head -c 50000000 /dev/zero >&2; printf done"});
  ASSERT_TRUE(child.ok()) << child.error();
  auto out = child->collect(120s);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(out->out, "done") << "standard output still read to its end";
  EXPECT_EQ(out->err.size(), kCollectErrorKept);
  EXPECT_TRUE(out->err.starts_with("first"));

  const std::optional<long> after = peak_memory_kib();
  if (peak_reset && before && after) {
    EXPECT_LT(*after - *before, 16 * 1024) << "KiB more at the peak while 50 MB went by";
  }
}

// A file that cannot be run is refused when it is started, as a path that cannot be
// run is, and not handed back as a child that then ends with 127.
TEST(Process, AnOpenedProgramThatCannotRunFailsToStart) {
  TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: a folder
    fs::perms mode;
    const char* error;  // none: it runs, and ends with status 3
  };
  const Case cases[] = {
      {"runs", "#!/bin/sh\nexit 3\n", fs::perms(0755), nullptr},
      {"not-executable", "#!/bin/sh\nexit 3\n", fs::perms(0644), "Permission denied"},
      {"no-format", "exit 3\n", fs::perms(0755), "Exec format error"},
      {"no-interpreter", "#!/no/such/shell\nexit 3\n", fs::perms(0755),
       "No such file or directory"},
      {"folder", std::nullopt, fs::perms(0755), "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path program = dir.path() / c.name;
    if (c.content) {
      testing::write_test_file(program, *c.content);
    } else {
      fs::create_directory(program);
    }
    fs::permissions(program, c.mode);
    auto opened = open_program(program);
    ASSERT_TRUE(opened.ok()) << opened.error();

    auto child = Child::spawn_opened(opened->get(), program.string(), {}, -1);
    if (c.error != nullptr) {
      EXPECT_FALSE(child.ok()) << "started as pid " << child->pid();
      if (!child.ok()) {
        EXPECT_EQ(child.error(), "cannot start " + program.string() + ": " + c.error);
      }
      continue;
    }
    ASSERT_TRUE(child.ok()) << child.error();
    auto out = child->collect(60s);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->exit_code, 3);
  }
}

// A child given an environment of its own gets that one and nothing of this process's,
// the loader's variables included; without one it inherits this process's.
TEST(Process, AnOpenedProgramGivenAnEnvironmentGetsThatOneAlone) {
  testing::ScopedEnv library_path("LD_LIBRARY_PATH", "/nonexistent-vtl");
  testing::ScopedEnv probe("LD_VTL_PROBE", "inherited");
  auto env = open_program("/usr/bin/env");
  ASSERT_TRUE(env.ok()) << env.error();
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> environment;  // none: inherited
    std::vector<std::string> expected;                    // its lines, or some of them
  };
  const Case cases[] = {
      {"empty", std::vector<std::string>{}, {}},
      {"given",
       std::vector<std::string>{"VTL_GIVEN=1", "VTL_OTHER=two words"},
       {"VTL_GIVEN=1", "VTL_OTHER=two words"}},
      {"inherited", std::nullopt, {"LD_LIBRARY_PATH=/nonexistent-vtl", "LD_VTL_PROBE=inherited"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = c.environment ? Child::spawn_opened(env->get(), "env", {}, -1, -1, *c.environment)
                               : Child::spawn_opened(env->get(), "env", {}, -1);
    ASSERT_TRUE(child.ok()) << child.error();
    auto out = child->collect(60s);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->exit_code, 0);
    const std::vector<std::string> lines = testing::lines_of(out->out);
    if (c.environment) {
      EXPECT_EQ(lines, c.expected) << "the whole environment is the one given";
    } else {
      for (const std::string& line : c.expected) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
      }
    }
  }
}

// A child leading its own group starts a sleep that holds its output and writes the
// sleep's id to a file, then goes on as each case says. Its answer is what it said by
// its end, whatever still holds its output; the sleep is killed with it however the
// collect ends, or when the child is dropped uncollected.
TEST(Process, AChildLeadingItsGroupTakesWhatItStartedWithIt) {
  TempDir dir;
  auto shell = open_program("/bin/sh");
  ASSERT_TRUE(shell.ok()) << shell.error();
  struct Case {
    const char* name;
    const char* then;  // what the child does once the sleep runs
    bool collected;
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::size_t> max_output;
    const char* outcome;  // what `collect` gives
  };
  const Case cases[] = {
      // No bound: a collect that waits for the output to close does not come back while
      // the sleep runs.
      {"answers_and_ends", "echo answer; echo usage >&2; exit 3", true, std::nullopt, std::nullopt,
       "status 3, out \"answer\n\", err \"usage\n\""},
      {"never_ends", "wait", true, 100ms, std::nullopt, "timed out"},
      {"writes_past_the_output_bound", "/usr/bin/head -c 100000 /dev/zero; wait", true, 30s, 1000,
       "output over 1000 bytes"},
      {"never_collected", "wait", false, std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path pids = dir.path() / c.name;
    const std::string script = "/bin/sleep 600 & echo $! > " + pids.string() + "\n" + c.then;
    auto child =
        Child::spawn_opened(shell->get(), "sh", {"-c", script}, -1, -1, {}, ChildGroup::own);
    ASSERT_TRUE(child.ok()) << child.error();
    const pid_t leader = child->pid();
    for (int i = 0; i < 2000 && testing::pids_in(pids).empty(); ++i) {
      std::this_thread::sleep_for(5ms);
    }
    const std::vector<int> sleeper = testing::pids_in(pids);
    ASSERT_EQ(sleeper.size(), 1u) << "the sleep's id, written as the child starts";

    if (c.collected) {
      auto collected =
          testing::run_bounded([held = std::make_shared<Child>(std::move(*child)),
                                c] { return outcome(held->collect(c.timeout, c.max_output)); },
                               60s);
      EXPECT_EQ(collected.value_or("nothing within 60 s"), c.outcome);
    } else {
      Child dropped = std::move(*child);
    }
    EXPECT_NE(::kill(leader, 0), 0) << "the child is reaped";
    const bool stopped = testing::stops_within(sleeper[0], 10s);
    EXPECT_TRUE(stopped) << "its sleep runs on";
    if (!stopped) ::kill(sleeper[0], SIGKILL);
  }
}

}  // namespace
}  // namespace vantrel
