#pragma once
// Child processes for sweep tests: started with posix_spawn, each watched by a reaper
// thread so it is reaped the moment it exits (an unreaped child would still answer
// kill(pid, 0)). A child is signalled only while it is known to be unreaped, so its
// id cannot have been reused by then.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vantrel::testing {

class TestChildren {
 public:
  TestChildren() = default;
  TestChildren(const TestChildren&) = delete;
  TestChildren& operator=(const TestChildren&) = delete;
  ~TestChildren() { stop_all(); }

  // Starts argv[0] (a full path) with the given descriptors for standard output and
  // error (-1: inherited). Returns the pid, or -1 when it could not start.
  pid_t spawn(const std::vector<std::string>& argv, int out_fd = -1, int err_fd = -1) {
    return spawn_with_fd(argv, -1, -1, err_fd, out_fd);
  }

  // As `spawn`, and `extra_fd` becomes descriptor `as_fd` of the child.
  pid_t spawn_with_fd(const std::vector<std::string>& argv, int extra_fd, int as_fd,
                      int err_fd = -1, int out_fd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
    if (extra_fd >= 0) posix_spawn_file_actions_adddup2(&actions, extra_fd, as_fd);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    running_.insert({pid, true});
    reapers_.emplace_back([this, pid] { reap(pid); });
    return pid;
  }

  // A child that sleeps; `ignore_term` makes it ignore SIGTERM, so only SIGKILL ends it.
  pid_t spawn_sleeper(bool ignore_term = false) {
    if (!ignore_term) return spawn({"/bin/sleep", "120"});
    return spawn({"/bin/sh", "-c", "trap '' TERM; exec /bin/sleep 120"});
  }

  bool exited(pid_t pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_.count(pid) != 0;
  }

  // The wait status once the child has exited; none when `timeout` passed first.
  std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return status_.count(pid) != 0; })) {
      return std::nullopt;
    }
    return status_[pid];
  }

  // SIGKILL to every child still running, then waits for all reapers.
  void stop_all() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& [pid, alive] : running_) {
        if (alive) ::kill(pid, SIGKILL);
      }
    }
    std::vector<std::thread> reapers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reapers.swap(reapers_);
    }
    for (auto& t : reapers) t.join();
  }

  // Signals a child that has not been reaped yet; false otherwise.
  bool signal(pid_t pid, int sig) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = running_.find(pid);
    if (it == running_.end() || !it->second) return false;
    return ::kill(pid, sig) == 0;
  }

 private:
  void reap(pid_t pid) {
    siginfo_t info{};
    // Wait without reaping, then reap under the lock, so `stop_all` and `signal`
    // never reach an id that was already given back.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    std::lock_guard<std::mutex> lock(mutex_);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    running_[pid] = false;
    status_[pid] = status;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<pid_t, bool> running_;
  std::map<pid_t, int> status_;
  std::vector<std::thread> reapers_;
};

}  // namespace vantrel::testing
