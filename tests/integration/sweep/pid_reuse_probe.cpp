// Run as the first process of a new pid namespace (unshare -rpf --mount-proc): pins a
// child, lets it exit and be reaped, starts an unrelated process under the very same
// process id, and shows that the sweep's handle no longer reaches that id.
// Prints one line per finding; exits 0 when every finding holds.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "core/sweep.h"
#include "platform/signals.h"

namespace {

int failures = 0;

void check(bool ok, const char* what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
  if (!ok) ++failures;
}

pid_t fork_sleeper() {
  pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) ::pause();
  }
  return pid;
}

}  // namespace

int main() {
  using namespace vantrel;
  const pid_t target = fork_sleeper();
  if (target <= 0) return 2;
  SweepTargets targets;
  targets.push_back(ProcessHandle::open(target));
  check(targets[0].exists(), "the listed target is reachable through its handle");

  ::kill(target, SIGKILL);
  int status = 0;
  ::waitpid(target, &status, 0);

  // Hand the same id to a new, unrelated process.
  {
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    last << (target - 1);
  }
  const pid_t reused = fork_sleeper();
  if (reused <= 0) return 2;
  check(reused == target, "the new process got the target's process id");
  check(::kill(target, 0) == 0, "a signal by process id would reach the new process");

  check(!targets[0].exists(), "the handle reports the target gone");
  check(!targets[0].send_signal(SIGKILL), "the handle refuses to signal the reused id");
  check(force_kill_remaining(targets) == 0, "force kill sends nothing");
  check(count_survivors(targets) == 0, "the new process is not counted as a survivor");
  check(::waitpid(reused, &status, WNOHANG) == 0, "the new process is still running");

  ::kill(reused, SIGKILL);
  ::waitpid(reused, &status, 0);
  return failures == 0 ? 0 : 1;
}
