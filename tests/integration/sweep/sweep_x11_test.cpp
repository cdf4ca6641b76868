// Real sweeps over real X clients on a private Xvfb display, with and without a
// window manager, and the X11 workspace's view of them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <sstream>

#include "core/sweep.h"
#include "platform/linux/x11_library.h"
#include "platform/linux/x11_workspace.h"
#include "tests/integration/sweep/x_display.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/core/sweep_fixture.h"

// libX11 unlocks its display lock once too often on the path that reports a lost
// server (seen in ALostServerGivesAnEmptyList...); the connection is dropped right
// after, so only ThreadSanitizer minds. Read by ThreadSanitizer builds only.
extern "C" const char* __tsan_default_suppressions() { return "mutex:libX11.so.6\n"; }

namespace vantrel {
namespace {

using testing::lines_of;
using testing::ScopedEnv;
using testing::TempDir;
using testing::XDisplay;

const std::string CLIENT = VTL_X_TEST_CLIENT;

// The listing once it holds every pid in `pids` (a window manager takes a moment to
// adopt new windows).
std::vector<RunningApplication> listing_with(Workspace& workspace,
                                             const std::set<std::int32_t>& pids) {
  std::vector<RunningApplication> apps;
  for (int i = 0; i < 400; ++i) {
    apps = workspace.running_applications();
    std::set<std::int32_t> seen;
    for (const auto& a : apps) seen.insert(a.pid);
    if (std::includes(seen.begin(), seen.end(), pids.begin(), pids.end())) return apps;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return apps;
}

// A window of the test process itself, as the utility's own would be.
class OwnWindow {
 public:
  OwnWindow() {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return;
    Window w = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 50, 50, 0, 0, 0);
    XClassHint hint{const_cast<char*>("own.process"), const_cast<char*>("OwnProcess")};
    XSetClassHint(dpy_, w, &hint);
    XMapWindow(dpy_, w);
    XSync(dpy_, False);
  }
  ~OwnWindow() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  OwnWindow(const OwnWindow&) = delete;
  OwnWindow& operator=(const OwnWindow&) = delete;

 private:
  Display* dpy_ = nullptr;
};

class RealSweep : public ::testing::TestWithParam<bool> {};

TEST_P(RealSweep, ClosesTheRegularClientsAndLeavesTheRestAlone) {
  const bool with_wm = GetParam();
  TempDir home;
  ScopedEnv home_env("HOME", home.path().string());
  ScopedEnv ci("CI", std::string("1"));
  XDisplay display(with_wm);
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  if (with_wm) {
    ASSERT_TRUE(display.window_manager_ready()) << "openbox did not start";
  }

  // Targets: closes on the request (and ignores SIGTERM, so only the request ends it);
  // ignores both; ends on SIGTERM and takes no close request, and is found through
  // the X-Resource extension; three windows that each need their own request.
  const pid_t polite = display.start_client(
      CLIENT, {"--instance", "org.example.polite", "--class", "Polite", "--ignore-term"});
  const pid_t stubborn =
      display.start_client(CLIENT, {"--instance", "org.example.stubborn", "--class", "Stubborn",
                                    "--ignore-term", "--on-delete", "ignore"});
  const pid_t plain = display.start_client(
      CLIENT, {"--instance", "org.example.plain", "--class", "Plain", "--no-delete", "--no-pid"});
  const pid_t multi = display.start_client(CLIENT, {"--instance", "org.example.multi", "--class",
                                                    "Multi", "--windows", "3", "--ignore-term"});
  // Never targets; each would die of SIGTERM if it were one.
  const pid_t accessory = display.start_client(
      CLIENT, {"--instance", "org.example.palette", "--class", "Palette", "--type", "utility"});
  const pid_t finder =
      display.start_client(CLIENT, {"--instance", "org.example.files", "--class", "FINDER"});
  const pid_t own_id =
      display.start_client(CLIENT, {"--instance", "COM.VANTREL.APP", "--class", "Helper"});
  for (pid_t pid : {polite, stubborn, plain, multi, accessory, finder, own_id}) {
    ASSERT_GT(pid, 0) << "a test client did not start";
  }
  OwnWindow own_window;

  auto workspace = std::make_shared<X11Workspace>();
  const std::set<std::int32_t> ours{polite, stubborn, plain, multi, accessory, finder, own_id};
  std::set<std::int32_t> expected = ours;
  expected.insert(current_pid());
  auto apps = listing_with(*workspace, expected);
  // Safety: the sweep below signals what this display lists, so it must list nothing
  // but this test's own processes.
  for (const auto& a : apps) {
    ASSERT_TRUE(ours.count(a.pid) != 0 || a.pid == current_pid())
        << "unexpected process " << a.pid << " on the test display";
  }
  std::map<std::int32_t, RunningApplication> by_pid;
  for (const auto& a : apps) by_pid[a.pid] = a;
  ASSERT_EQ(by_pid.size(), ours.size() + 1);
  EXPECT_EQ(by_pid[accessory].activation_policy, ActivationPolicy::Accessory);
  EXPECT_EQ(by_pid[polite].activation_policy, ActivationPolicy::Regular);
  EXPECT_EQ(by_pid[polite].bundle_identifier, "org.example.polite");
  EXPECT_EQ(by_pid[polite].localized_name, "Polite");
  EXPECT_EQ(by_pid[plain].bundle_identifier, "org.example.plain");

  testing::FakeShell shell;
  shell.services->workspace = workspace;
  ::testing::internal::CaptureStderr();
  run_kill_sweep(shell.handle());
  const auto lines = lines_of(::testing::internal::GetCapturedStderr());

  EXPECT_THAT(lines, ::testing::ElementsAre("🚨 KILLING ALL APPLICATIONS! 🚨",
                                            "🍎 Asked 4 app(s) to quit gracefully...",
                                            "🔄 Sending graceful quit (SIGTERM) to 4 app(s)...",
                                            "⏳ Waiting up to 2 seconds for graceful shutdown...",
                                            "💀 Force killing any remaining applications...",
                                            "   🔪 Force killing PID " + std::to_string(stubborn),
                                            "✅ macOS Vantrel complete. Closed 4 application(s).",
                                            "✅ Complete. Closed 4 application(s)."));
  ASSERT_EQ(shell.notifier->shown().size(), 1U);
  EXPECT_EQ(shell.notifier->shown()[0].body, "Closed 4 application(s).");

  auto& children = display.children();
  auto status_of = [&](pid_t pid) { return children.wait_exit(pid, std::chrono::seconds(5)); };
  auto polite_status = status_of(polite);
  ASSERT_TRUE(polite_status);
  EXPECT_TRUE(WIFEXITED(*polite_status) && WEXITSTATUS(*polite_status) == 0);
  auto multi_status = status_of(multi);
  ASSERT_TRUE(multi_status);
  EXPECT_TRUE(WIFEXITED(*multi_status) && WEXITSTATUS(*multi_status) == 0);
  auto stubborn_status = status_of(stubborn);
  ASSERT_TRUE(stubborn_status);
  EXPECT_TRUE(WIFSIGNALED(*stubborn_status) && WTERMSIG(*stubborn_status) == SIGKILL);
  // Without a manager SIGTERM ends it; a manager may cut its connection first.
  EXPECT_TRUE(status_of(plain));
  for (pid_t pid : {accessory, finder, own_id}) {
    EXPECT_FALSE(children.exited(pid)) << "excluded client " << pid << " was closed";
  }
  EXPECT_EQ(active_sweep_count.load(), 0U);
  shell.services->workspace.reset();
  workspace.reset();
}

INSTANTIATE_TEST_SUITE_P(WindowManager, RealSweep, ::testing::Values(false, true),
                         [](const auto& param) { return param.param ? "Openbox" : "Bare"; });

TEST(X11Workspace, WithoutADisplayListsNothingAndAsksNobody) {
  ScopedEnv no_display("DISPLAY", std::nullopt);
  X11Workspace workspace;
  EXPECT_TRUE(workspace.running_applications().empty());
  EXPECT_FALSE(workspace.terminate(current_pid()));
  X11Workspace unreachable(std::string(":4093"));
  EXPECT_TRUE(unreachable.running_applications().empty());
}

TEST(X11Workspace, GroupsWindowsByProcessAndReadsAbsentValues) {
  XDisplay display(false);
  ASSERT_TRUE(display.ok());
  const pid_t bare = display.start_client(CLIENT, {"--no-pid"});
  const pid_t dock =
      display.start_client(CLIENT, {"--instance", "d", "--class", "D", "--type", "dock"});
  const pid_t dialog = display.start_client(
      CLIENT, {"--instance", "x", "--class", "X", "--type", "dialog", "--windows", "2"});
  for (pid_t pid : {bare, dock, dialog}) ASSERT_GT(pid, 0);
  X11Workspace workspace;
  auto apps = listing_with(workspace, {bare, dock, dialog});
  ASSERT_EQ(apps.size(), 3U);
  // In order of the first window of each process.
  EXPECT_EQ(apps[0].pid, bare);
  EXPECT_FALSE(apps[0].bundle_identifier.has_value());
  EXPECT_FALSE(apps[0].localized_name.has_value());
  EXPECT_EQ(apps[0].activation_policy, ActivationPolicy::Regular);
  EXPECT_EQ(apps[1].pid, dock);
  EXPECT_EQ(apps[1].activation_policy, ActivationPolicy::Accessory);
  EXPECT_EQ(apps[2].pid, dialog);
  EXPECT_EQ(apps[2].activation_policy, ActivationPolicy::Regular);

  // A quit request reaches both windows; the process closes, and then has no
  // application left to ask.
  EXPECT_TRUE(workspace.terminate(dialog));
  auto status = display.children().wait_exit(dialog, std::chrono::seconds(5));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_FALSE(workspace.terminate(dialog));
}

// A library that cannot be opened, or lacks a function, is no display (libX11) or a
// server without the extension (libXRes): the client without _NET_WM_PID is then out
// of reach, and nothing crashes.
TEST(X11Workspace, AMissingLibraryActsAsNoDisplayOrNoExtension) {
  XDisplay display(false);
  ASSERT_TRUE(display.ok());
  const pid_t bare = display.start_client(CLIENT, {"--no-pid"});
  const pid_t named = display.start_client(CLIENT, {"--instance", "n", "--class", "N"});
  ASSERT_GT(bare, 0);
  ASSERT_GT(named, 0);
  X11Workspace complete;
  ASSERT_EQ(listing_with(complete, {bare, named}).size(), 2U);

  struct Case {
    const char* xlib;
    const char* xres;
    std::set<std::int32_t> listed;
  };
  const Case cases[] = {
      {"libX11.so.6", "libvtl-absent.so.1", {named}},
      {"libX11.so.6", "libc.so.6", {named}},  // opens, but has no XRes functions
      {"libvtl-absent.so.6", "libXRes.so.1", {}},
      {"libc.so.6", "libXRes.so.1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.xlib) + " + " + c.xres);
    X11Workspace workspace(std::nullopt, load_x11_library(c.xlib, c.xres));
    std::set<std::int32_t> listed;
    for (const auto& app : workspace.running_applications()) listed.insert(app.pid);
    EXPECT_EQ(listed, c.listed);
    EXPECT_FALSE(workspace.terminate(bare));
  }
}

TEST(X11Workspace, ALostServerGivesAnEmptyListInsteadOfEndingTheProcess) {
  XDisplay display(false);
  ASSERT_TRUE(display.ok());
  const pid_t client = display.start_client(CLIENT, {"--instance", "a", "--class", "A"});
  ASSERT_GT(client, 0);
  X11Workspace workspace;
  ASSERT_EQ(listing_with(workspace, {client}).size(), 1U);
  display.kill_server();
  // An X server started now (as by a test running beside this one) must not take
  // the lost display's number, or the workspace would reconnect to it.
  XDisplay other(false);
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other.name(), display.name());
  ScopedEnv back("DISPLAY", display.name());  // the other display pointed it away
  EXPECT_TRUE(workspace.running_applications().empty());
  EXPECT_FALSE(workspace.terminate(client));
  EXPECT_TRUE(workspace.running_applications().empty());
}

TEST(X11Workspace, ListingFromTwoThreadsWhileWindowsVanishKeepsWorking) {
  XDisplay display(false);
  ASSERT_TRUE(display.ok());
  std::set<std::int32_t> pids;
  for (int i = 0; i < 8; ++i) {
    const pid_t pid = display.start_client(CLIENT, {"--windows", "4", "--ignore-term"});
    ASSERT_GT(pid, 0);
    pids.insert(pid);
  }
  X11Workspace workspace;
  ASSERT_EQ(listing_with(workspace, pids).size(), pids.size());
  // Two sweeps' worth of callers on one workspace while every client goes away.
  std::atomic<bool> done{false};
  auto caller = [&] {
    while (!done.load()) {
      for (const auto& a : workspace.running_applications()) {
        EXPECT_TRUE(pids.count(a.pid) != 0);
        workspace.terminate(a.pid);
      }
    }
  };
  std::thread a(caller);
  std::thread b(caller);
  for (pid_t pid : pids) {
    display.children().signal(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (pid_t pid : pids) EXPECT_TRUE(display.children().wait_exit(pid, std::chrono::seconds(5)));
  done = true;
  a.join();
  b.join();
  // The server drops a client's windows when it notices the connection closed.
  bool emptied = false;
  for (int i = 0; i < 200 && !emptied; ++i) {
    emptied = workspace.running_applications().empty();
    if (!emptied) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(emptied);
}

TEST(PidReuse, AHeldTargetIsNeverSignalledUnderItsReusedId) {
  TempDir dir;
  testing::TestChildren children;
  int out = ::open((dir.path() / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  // A pid namespace of our own is the only place where a test can hand out a chosen
  // process id.
  pid_t pid = children.spawn(
      {"/usr/bin/unshare", "-rpf", "--mount-proc", std::string(VTL_PID_REUSE_PROBE)}, out, out);
  ::close(out);
  ASSERT_GT(pid, 0);
  auto status = children.wait_exit(pid, std::chrono::seconds(30));
  ASSERT_TRUE(status);
  const std::string report = testing::read_test_file(dir.path() / "out");
  if (WIFEXITED(*status) && WEXITSTATUS(*status) != 0 && report.find("ok:") == std::string::npos) {
    GTEST_SKIP() << "no user and pid namespaces here: " << report;
  }
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << report;
  EXPECT_EQ(report.find("FAILED"), std::string::npos) << report;
  EXPECT_NE(report.find("ok: the handle refuses to signal the reused id"), std::string::npos)
      << report;
}

}  // namespace
}  // namespace vantrel
