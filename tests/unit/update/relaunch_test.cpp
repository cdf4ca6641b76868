#include "app/update/relaunch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/instance_lock.h"
#include "core/sweep.h"
#include "platform/bundle.h"
#include "platform/command.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/fake/fake_clock.h"
#include "platform/fake/fake_shell.h"
#include "platform/process.h"
#include "platform/restart.h"
#include "platform/text.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_copy.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_test_executable;

constexpr const char* kChildMode = "VTL_TEST_RELAUNCH_CHILD";
constexpr const char* kChildFilter = "--gtest_filter=RelaunchChild.Body";
// Set for a copy whose relaunch starts while a sweep runs.
constexpr const char* kChildDuringSweep = "VTL_TEST_RELAUNCH_DURING_SWEEP";

std::string info_plist(const std::string& executable) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "  <key>CFBundleIdentifier</key>\n  <string>com.vantrel.app</string>\n"
         "  <key>CFBundleExecutable</key>\n  <string>" +
         executable + "</string>\n</dict>\n</plist>\n";
}

// Waits until `file` exists and returns its content; empty when it never came.
std::string wait_for_file(const fs::path& file, std::chrono::seconds timeout = 40s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(50ms);  // the writer's line is whole
  return fs::exists(file) ? testing::read_test_file(file) : std::string();
}

TEST(RelaunchBundle, OnlyAnExecutableInContentsMacOSOfADotAppDirectory) {
  const struct {
    const char* exe;
    const char* bundle;  // "" for none
  } cases[] = {
      {"/Applications/Vantrel.app/Contents/MacOS/vantrel", "/Applications/Vantrel.app"},
      {"/tmp/x/Tom's Tools.app/Contents/MacOS/tool", "/tmp/x/Tom's Tools.app"},
      {"/usr/local/bin/tool", ""},
      {"/Applications/Vantrel.APP/Contents/MacOS/vantrel", ""},
      {"/Applications/Vantrel.app/Contents/macos/vantrel", ""},
      {"/Applications/Vantrel.app/contents/MacOS/vantrel", ""},
      {"/Applications/Vantrel/Contents/MacOS/vantrel", ""},
      {"/Applications/.app/Contents/MacOS/vantrel", ""},
      {"/Applications/Vantrel.app.bak/Contents/MacOS/vantrel", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    auto bundle = relaunch_bundle_path(c.exe);
    EXPECT_EQ(bundle ? bundle->string() : std::string(), c.bundle);
  }
}

// Paths as they come, text or not: bytes outside UTF-8 stay as they are.
const struct {
  const char* name;
  std::string path;
  std::string word;
} kQuotingCases[] = {
    {"plain", "/Applications/Vantrel.app", "'/Applications/Vantrel.app'"},
    {"quote and blank", "/Applications/Tom's Tools.app", "'/Applications/Tom'\\''s Tools.app'"},
    {"Latin-1 e acute", "/tmp/caf\xe9/Vantrel.app", "'/tmp/caf\xe9/Vantrel.app'"},
    {"lone continuation bytes", "/a\x80\xbf\xff.app", "'/a\x80\xbf\xff.app'"},
    {"line feed", "/a\nb.app", "'/a\nb.app'"},
    {"quotes around a byte", "/'\xe9'", "'/'\\''\xe9'\\'''"},
};

TEST(RelaunchScript, QuotesEveryPathAsOneShellWord) {
  for (const auto& c : kQuotingCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shell_quote_path(c.path), c.word);
  }
  EXPECT_EQ(relaunch_script(4242, "/Applications/Tom's Tools.app",
                            "/Applications/Vantrel.app/Contents/MacOS/vantrel-open"),
            "n=0; while /bin/kill -0 4242 2>/dev/null && [ $n -lt 150 ]; do /bin/sleep 0.2; "
            "n=$((n+1)); done; exec '/Applications/Vantrel.app/Contents/MacOS/vantrel-open' "
            "-a '/Applications/Tom'\\''s Tools.app'");
  // A path holding a placeholder's text is not filled in a second time.
  EXPECT_NE(relaunch_script(1, "/x/{pid}.app", "/o").find("'/x/{pid}.app'"), std::string::npos);
}

// The bytes as C escapes, so a failure shows which byte differs.
std::string escaped(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7f && b != '\\') {
      out += static_cast<char>(b);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      out += hex;
    }
  }
  return out;
}

// /bin/sh reads each word back as exactly the path's bytes, for every byte a path can
// hold: a shell word that rewrote one would name another file.
TEST(RelaunchScript, TheShellReadsEveryPathBackByteForByte) {
  std::string every_byte = "/";
  for (int b = 1; b < 256; ++b) every_byte += static_cast<char>(b);
  std::vector<std::string> paths = {every_byte};
  for (const auto& c : kQuotingCases) paths.push_back(c.path);
  for (const auto& path : paths) {
    SCOPED_TRACE(escaped(path));
    auto sh = Child::spawn("/bin/sh", {"-c", "printf %s " + shell_quote_path(path)});
    ASSERT_TRUE(sh) << sh.error();
    auto out = sh->collect(10s);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->exit_code, 0) << out->err;
    EXPECT_EQ(escaped(out->out), escaped(path));
  }
}

// The script as /bin/sh runs it: it waits while the old process lives, then hands the
// bundle (a path with a quote and a blank) to the opener as one argument.
TEST(RelaunchScript, WaitsForTheOldProcessThenOpensTheBundle) {
  TempDir dir;
  const fs::path bundle = dir.path() / "Tom's Tools.app";
  const fs::path opener = dir.path() / "open stand-in";
  const fs::path record = dir.path() / "opened";
  write_test_executable(opener, "#!/bin/sh\nprintf '%s|' \"$@\" > '" + record.string() +
                                    ".tmp'\nmv '" + record.string() + ".tmp' '" + record.string() +
                                    "'\n");
  auto old = Child::spawn("/bin/sleep", {"30"});
  ASSERT_TRUE(old) << old.error();
  auto script = Child::spawn("/bin/sh", {"-c", relaunch_script(old->pid(), bundle, opener)});
  ASSERT_TRUE(script) << script.error();
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(fs::exists(record)) << "opened while the old process still ran";
  old = Error{"gone"};  // kills and reaps the old process
  EXPECT_EQ(wait_for_file(record, 10s), "-a|" + bundle.string() + "|");
  ASSERT_TRUE(script->collect(10s));
}

class SweepWait : public ::testing::Test {
 protected:
  ~SweepWait() override { active_sweep_count = 0; }
  fake::FakeClock clock_;
};

TEST_F(SweepWait, NoSweepNoWait) {
  ::testing::internal::CaptureStdout();
  wait_for_sweeps(clock_);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(SweepWait, ASweepEndingAfterThreeSecondsDelaysToTheNextPoll) {
  active_sweep_count = 1;
  clock_.on_sleep([this](std::chrono::nanoseconds) {
    if (clock_.monotonic_now().time_since_epoch() >= 3s) active_sweep_count = 0;
  });
  ::testing::internal::CaptureStdout();
  wait_for_sweeps(clock_);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(clock_.monotonic_now().time_since_epoch(), 3s);
  for (auto slept : clock_.sleeps()) EXPECT_EQ(slept, 100ms);
}

TEST_F(SweepWait, ASweepThatNeverEndsHoldsSixtySecondsAndSaysSo) {
  active_sweep_count = 2;
  ::testing::internal::CaptureStdout();
  wait_for_sweeps(clock_);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "⚠️ A sweep is still running after 60 s; relaunching anyway.\n");
  EXPECT_EQ(clock_.monotonic_now().time_since_epoch(), 60s);
}

// Runs a copy of this test program at `exe` with only RelaunchChild.Body, in `mode`.
Result<CommandOutput> run_child_copy(const fs::path& exe, const std::string& mode,
                                     const fs::path& home) {
  testing::ScopedEnv child_mode(kChildMode, mode);
  testing::ScopedEnv child_home("HOME", home.string());
  return testing::run_test_copy(exe, "RelaunchChild.Body", home.parent_path() / "child.out");
}

// The body of the copies above: relaunches itself, as the utility would after an
// update. Skipped in a normal run.
TEST(RelaunchChild, Body) {
  auto mode = env_var(kChildMode);
  if (!mode) GTEST_SKIP() << "runs only as a child of the relaunch tests";
  auto exe = current_exe();
  ASSERT_TRUE(exe);
  const fs::path dir = exe->parent_path();
  auto shell = fake::make_fake_shell(Menu{});
  if (env_var(kChildDuringSweep)) {
    // The sweep ends half a second into the relaunch, on a clock only its polls move.
    auto clock = std::make_shared<fake::FakeClock>();
    clock->on_sleep([polled = clock.get()](std::chrono::nanoseconds) {
      if (polled->monotonic_now().time_since_epoch() == 500ms) {
        print_stdout("the sweep ends");
        active_sweep_count = 0;
      }
    });
    shell.services->clock = clock;
    active_sweep_count = 1;
  }

  if (*mode == "restart") {
    const fs::path first = dir / "first-pid";
    if (!fs::exists(first)) {
      // First image: hold the instance lock, then relaunch from outside a bundle.
      auto lock = try_instance_lock("com.vantrel.test");
      ASSERT_TRUE(lock.acquired);
      testing::write_test_file(first, std::to_string(::getpid()));
      ::setenv("VTL_RELAUNCH_SELFTEST", "1", 1);
      // The arguments this copy was started with (gtest has taken its own out of argv).
      const std::string program = exe->string();
      const char* argv[] = {program.c_str(), kChildFilter};
      record_startup_args(2, argv);
      relaunch_app(shell.handle);
    }
    // The image the restart started.
    auto lock = try_instance_lock("com.vantrel.test");
    std::string result = testing::read_test_file(first) == std::to_string(::getpid())
                             ? "same-process"
                             : "other-process";
    result += lock.acquired ? " lock-taken" : " lock-held";
    result += env_var_os("VTL_RELAUNCH_SELFTEST") ? " selftest-kept" : " selftest-dropped";
    testing::write_test_file(dir / "result", result);
    return;
  }
  if (*mode == "installed-no-shell") {
    // Runs where /bin/sh cannot be started (see the test below).
    const fs::path home = *env_var("HOME");
    const fs::path first = home / "first-pid";
    if (!fs::exists(first)) {
      // First image: an install into the bundle after its folder was renamed, and a
      // whole copy standing at the path the utility was started from.
      testing::write_test_file(first, std::to_string(::getpid()));
      ::setenv("VTL_RELAUNCH_SELFTEST", "1", 1);
      const std::string program = exe->string();
      const char* argv[] = {program.c_str(), kChildFilter};
      record_startup_args(2, argv);
      const fs::path bundle = dir.parent_path().parent_path();
      const fs::path folder = bundle.parent_path();
      const fs::path moved = folder.parent_path() / "Moved";
      fs::rename(folder, moved);
      fs::copy(moved, folder, fs::copy_options::recursive);
      relaunch_app(shell.handle, moved / bundle.filename());
    }
    // The image the fallback started.
    std::string result = testing::read_test_file(first) == std::to_string(::getpid())
                             ? "same-process"
                             : "other-process";
    result += " " + exe->string();
    result += env_var_os("VTL_RELAUNCH_SELFTEST") ? " selftest-kept" : " selftest-dropped";
    testing::write_test_file(home / "result", result);
    return;
  }
  const std::string program = exe->string();
  const char* argv[] = {program.c_str()};
  record_startup_args(1, argv);
  const fs::path bundle = dir.parent_path().parent_path();
  if (*mode == "installed") {
    // An install into the bundle after its folder was renamed; another copy, with an
    // opener of its own, stands at the path the utility was started from.
    const fs::path folder = bundle.parent_path();
    const fs::path moved = folder.parent_path() / "Moved";
    fs::rename(folder, moved);
    const fs::path installed = moved / bundle.filename();
    for (const char* name : {"Contents/Info.plist", "Contents/MacOS/vantrel-open"}) {
      fs::create_directories((bundle / name).parent_path());
      fs::copy_file(installed / name, bundle / name);
    }
    relaunch_app(shell.handle, installed);
  }
  // A relaunch without an install, from a bundle that was exchanged for a copy at
  // the path the utility was started from.
  const fs::path previous = bundle.parent_path() / "previous.app";
  fs::rename(bundle, previous);
  fs::copy(previous, bundle, fs::copy_options::recursive);
  relaunch_app(shell.handle);
}

// From a bundle the restart goes to a detached script, and the process ends. Without
// an install the bundle at the path the utility was started from is reopened; after
// one, the bundle the install replaced, wherever it has been moved, through its own
// opener.
TEST(Relaunch, FromABundleHandsOverToTheScriptAndExits) {
  const struct {
    const char* mode;
    const char* opened_folder;  // where the opener started and the bundle it opens lie
  } cases[] = {
      {"bundle", "Applications"},
      {"installed", "Moved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir dir;
    const fs::path bundle = dir.path() / "Applications" / "Tom's Tools.app";
    const fs::path macos = bundle / "Contents" / "MacOS";
    const fs::path record = dir.path() / "opened";
    testing::write_test_file(bundle / "Contents" / "Info.plist", info_plist("vantrel"));
    // The stand-in opener notes its own path, its arguments and its process group (the
    // script's own, which it replaced).
    write_test_executable(macos / "vantrel-open",
                          "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" \"$$\" \"$(cut -d' ' -f5 "
                          "/proc/$$/stat)\" > '" +
                              record.string() + ".tmp'\nmv '" + record.string() + ".tmp' '" +
                              record.string() + "'\n");
    auto out = run_child_copy(macos / "vantrel", c.mode, dir.path() / "home");
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->exit_code, 0) << out->out;
    auto lines = testing::lines_of(out->out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "🔄 Relaunch handed to a detached helper; exiting.");

    std::string opened = wait_for_file(record);
    ASSERT_FALSE(opened.empty());
    auto fields = testing::lines_of(replace_all(opened, "|", "\n"));
    ASSERT_EQ(fields.size(), 5u) << opened;
    const fs::path expected = dir.path() / c.opened_folder / bundle.filename();
    EXPECT_EQ(fields[0], (expected / "Contents" / "MacOS" / "vantrel-open").string());
    EXPECT_EQ(fields[1], "-a");
    EXPECT_EQ(fields[2], expected.string());
    EXPECT_EQ(fields[3], fields[4]) << "the script leads a process group of its own";
  }
}

// A running sweep is let finish before the process hands over and ends, after an
// install as without one; the fake clock's polls, not time, end it.
TEST(Relaunch, HandsOverOnlyOnceNoSweepRuns) {
  for (const char* mode : {"bundle", "installed"}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    const fs::path macos = dir.path() / "Applications" / "Vantrel.app" / "Contents" / "MacOS";
    const fs::path record = dir.path() / "opened";
    testing::write_test_file(macos.parent_path() / "Info.plist", info_plist("vantrel"));
    write_test_executable(macos / "vantrel-open", "#!/bin/sh\necho opened > '" + record.string() +
                                                      ".tmp'\nmv '" + record.string() + ".tmp' '" +
                                                      record.string() + "'\n");
    testing::ScopedEnv during_sweep(kChildDuringSweep, std::string("1"));
    auto out = run_child_copy(macos / "vantrel", mode, dir.path() / "home");
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->exit_code, 0) << out->out;
    auto lines = testing::lines_of(out->out);
    ASSERT_GE(lines.size(), 2u) << out->out;
    EXPECT_EQ(lines[lines.size() - 2], "the sweep ends") << out->out;
    EXPECT_EQ(lines.back(), "🔄 Relaunch handed to a detached helper; exiting.");
    // The script has run its course before the folder goes.
    EXPECT_EQ(wait_for_file(record), "opened\n");
  }
}

// When /bin/sh cannot start the script after an install, the process restarts in place
// as the installed bundle's executable (its Info.plist's name, in the bundle where it
// now lies), never as the copy at the path the utility was started from.
TEST(Relaunch, AfterAnInstallWithoutAShellTheInstalledExecutableReplacesTheProcess) {
  if (!fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "no /usr/bin/unshare";
  TempDir dir;
  const fs::path bundle = dir.path() / "Applications" / "Tom's Tools.app";
  const fs::path macos = bundle / "Contents" / "MacOS";
  const fs::path home = dir.path() / "home";
  testing::write_test_file(bundle / "Contents" / "Info.plist", info_plist("vantrel-next"));
  for (const char* name : {"vantrel", "vantrel-next"}) {
    fs::create_directories(macos);
    fs::copy_file("/proc/self/exe", macos / name);
  }
  fs::create_directories(home);
  const fs::path output = dir.path() / "child.out";

  testing::ScopedEnv child_mode(kChildMode, std::string("installed-no-shell"));
  testing::ScopedEnv child_home("HOME", home.string());
  // In a mount namespace of its own, /bin/sh is something that cannot be executed once
  // the shell that starts the copy runs.
  auto child =
      Child::spawn("/usr/bin/unshare",
                   {"-rm", "/bin/sh", "-c",
                    "/bin/mount --bind /dev/null /bin/sh && exec \"$0\" \"$1\" > \"$2\" 2>&1",
                    (macos / "vantrel").string(), kChildFilter, output.string()});
  ASSERT_TRUE(child) << child.error();
  auto out = child->collect(60s);
  ASSERT_TRUE(out) << out.error();
  const std::string console = testing::read_test_file(output);
  EXPECT_EQ(out->exit_code, 0) << console << out->err;
  EXPECT_NE(console.find("⚠️ Couldn't spawn the relaunch helper (Permission denied); using "
                         "restart()."),
            std::string::npos)
      << console;
  const fs::path installed = dir.path() / "Moved" / bundle.filename();
  EXPECT_EQ(wait_for_file(home / "result", 5s),
            "same-process " + (installed / "Contents" / "MacOS" / "vantrel-next").string() +
                " selftest-dropped")
      << console;
}

TEST(Relaunch, OutsideABundleRestartsInPlaceAndTakesTheLockAgain) {
  TempDir dir;
  const fs::path exe = dir.path() / "plain" / "tool";
  auto out = run_child_copy(exe, "restart", dir.path() / "home");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->exit_code, 0) << out->out;
  EXPECT_EQ(out->out.find("Relaunch handed"), std::string::npos);
  EXPECT_EQ(out->out.find("Couldn't spawn"), std::string::npos);
  EXPECT_EQ(wait_for_file(exe.parent_path() / "result", 5s),
            "same-process lock-taken selftest-dropped");
}

TEST(BundleExecutable, ReadsAPlainFileNameFromInfoPlist) {
  const struct {
    const char* name;
    std::string plist;
    std::string expected;  // "" for an error
  } cases[] = {
      {"plain", info_plist("vantrel"), "vantrel"},
      {"entities", info_plist("a&amp;b"), "a&b"},
      {"blank lines between", "<key>CFBundleExecutable</key>\n\n\t<string>x</string>", "x"},
      {"no key", "<dict><key>CFBundleName</key><string>x</string></dict>", ""},
      {"not a string", "<key>CFBundleExecutable</key><true/>", ""},
      {"unclosed", "<key>CFBundleExecutable</key><string>x", ""},
      {"empty", info_plist(""), ""},
      {"parent", info_plist(".."), ""},
      {"path", info_plist("../../bin/sh"), ""},
      {"absolute", info_plist("/bin/sh"), ""},
      {"unknown entity", info_plist("a&foo;"), ""},
      {"too large", info_plist("x") + std::string(kInfoPlistLimit, ' '), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testing::write_test_file(dir.path() / "Contents" / "Info.plist", c.plist);
    auto name = bundle_executable_name(dir.path());
    EXPECT_EQ(name ? *name : std::string(), c.expected) << (name ? "" : name.error());
  }
}

TEST(BundleExecutable, RefusesAnInfoPlistThatIsNotARegularFile) {
  TempDir dir;
  fs::create_directories(dir.path() / "Contents");
  ASSERT_EQ(::mkfifo((dir.path() / "Contents" / "Info.plist").c_str(), 0600), 0);
  EXPECT_FALSE(bundle_executable_name(dir.path()));  // and returns: no blocking open
  EXPECT_FALSE(bundle_executable_name(dir.path() / "missing"));
}

// The opener program itself, started as the relaunch script starts it.
class Opener : public ::testing::Test {
 protected:
  Result<CommandOutput> open(const std::vector<std::string>& args) {
    auto child = Child::spawn(VANTREL_OPEN_EXE, args);
    if (!child) return Error{child.error()};
    return child->collect(10s);
  }
  TempDir dir_;
};

TEST_F(Opener, StartsTheBundlesExecutableDetachedWithoutTheSelfTestVariable) {
  const fs::path bundle = dir_.path() / "Vantrel.app";
  const fs::path record = dir_.path() / "started";
  const fs::path release = dir_.path() / "release";
  testing::write_test_file(bundle / "Contents" / "Info.plist", info_plist("vantrel"));
  // Lets go of the opener's output, notes its pid, session and the variable, then
  // stays until the test releases it.
  write_test_executable(bundle / "Contents" / "MacOS" / "vantrel",
                        "#!/bin/sh\nexec >/dev/null 2>&1\necho \"$$ $(cut -d' ' -f6 /proc/$$/stat) "
                        "${VTL_RELAUNCH_SELFTEST-unset} ${OTHER_VAR-unset}\" > '" +
                            record.string() + ".tmp'\nmv '" + record.string() + ".tmp' '" +
                            record.string() + "'\nn=0; while [ ! -e '" + release.string() +
                            "' ] && [ $n -lt 100 ]; do sleep 0.1; n=$((n+1)); done\n");
  testing::ScopedEnv selftest("VTL_RELAUNCH_SELFTEST", std::string("1"));
  testing::ScopedEnv other("OTHER_VAR", std::string("kept"));
  auto out = open({"-a", bundle.string()});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->exit_code, 0) << out->err;
  std::string started = wait_for_file(record, 10s);
  auto fields = testing::lines_of(replace_all(started, " ", "\n"));
  ASSERT_EQ(fields.size(), 4u) << started;
  EXPECT_EQ(::kill(std::stoi(fields[0]), 0), 0)
      << "the opener returned before what it started ended";
  testing::write_test_file(release, "");
  EXPECT_EQ(fields[0], fields[1]) << "the bundle's executable leads a session of its own";
  EXPECT_EQ(fields[2], "unset");
  EXPECT_EQ(fields[3], "kept");
}

TEST_F(Opener, RefusesWhatItCannotOpen) {
  const fs::path bad = dir_.path() / "Bad.app";
  testing::write_test_file(bad / "Contents" / "Info.plist", info_plist("../../../bin/sh"));
  const fs::path missing_exe = dir_.path() / "Empty.app";
  testing::write_test_file(missing_exe / "Contents" / "Info.plist", info_plist("vantrel"));
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"nothing", {}, 2},
      {"-a alone", {"-a"}, 2},
      {"an option", {"--help"}, 2},
      {"a path", {"/etc/passwd"}, 2},
      {"an option that looks like an address", {"-x://y"}, 2},
      {"no bundle", {"-a", (dir_.path() / "None.app").string()}, 1},
      {"a name that leaves the bundle", {"-a", bad.string()}, 1},
      {"no executable", {"-a", missing_exe.string()}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = open(c.args);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->exit_code, c.status) << out->err;
    EXPECT_FALSE(out->err.empty());
  }
}

// "Send Feedback…" hands its address to the opener with the tray's own standard error;
// a desktop without a browser opener must not leave a line there.
TEST_F(Opener, AnAddressWithoutABrowserOpenerFailsQuietly) {
  const std::string address = "https://127.0.0.1:1/r/feedback?v=0.4.19&lang=en";
  Result<CommandOutput> out = Error{"not run"};
  if (fs::exists("/usr/bin/xdg-open")) {
    // Hidden for this run only, in a mount namespace of its own, by something that
    // cannot be executed.
    auto child = Child::spawn(
        "/usr/bin/unshare", {"-rm", "/bin/sh", "-c",
                             "/bin/mount --bind /dev/null /usr/bin/xdg-open && exec \"$0\" \"$1\"",
                             VANTREL_OPEN_EXE, address});
    ASSERT_TRUE(child) << child.error();
    out = child->collect(10s);
  } else {
    out = open({address});
  }
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->exit_code, 1);
  EXPECT_EQ(out->err, "");
}

}  // namespace
}  // namespace vantrel
