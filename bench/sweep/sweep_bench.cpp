// Figures for the kill sweep on a real X display: how long a sweep runs beyond the
// exit of its slowest target when every target closes on the quit request, and the
// wall time of a sweep whose targets all need SIGKILL. Prints figures; asserts nothing.
//
// Usage: sweep_bench <x test client> (DISPLAY must name a display run.sh started).
// Every process on that display must be one this program started: it refuses to
// sweep otherwise.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/sweep.h"
#include "platform/linux/x11_workspace.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

class Clients {
 public:
  explicit Clients(std::string program) : program_(std::move(program)) {}
  ~Clients() { stop(); }

  bool start(std::size_t count, const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < count; ++i) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return false;
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
      std::vector<std::string> argv{program_};
      argv.insert(argv.end(), args.begin(), args.end());
      std::vector<char*> raw;
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      pid_t pid = -1;
      int rc = ::posix_spawn(&pid, program_.c_str(), &actions, nullptr, raw.data(), environ);
      posix_spawn_file_actions_destroy(&actions);
      ::close(fds[1]);
      if (rc != 0) {
        ::close(fds[0]);
        return false;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        alive_.insert(pid);
      }
      reapers_.emplace_back([this, pid] { reap(pid); });
      // "ready\n" once the client has its window up; a client that never connects to
      // the display gets 10 seconds, then the run gives up (and `stop` ends it).
      pollfd ready{fds[0], POLLIN, 0};
      ssize_t got = -1;
      if (::poll(&ready, 1, 10000) == 1) {
        char buffer[16];
        got = ::read(fds[0], buffer, sizeof buffer);
      }
      ::close(fds[0]);
      if (got <= 0) return false;
    }
    return true;
  }

  std::set<pid_t> pids() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::set<pid_t> all = alive_;
    for (auto& [pid, t] : exits_) all.insert(pid);
    return all;
  }

  // Waits for every child to exit; the time of the last exit.
  Clock::time_point last_exit() {
    for (auto& t : reapers_) t.join();
    reapers_.clear();
    Clock::time_point last{};
    for (auto& [pid, t] : exits_) last = std::max(last, t);
    exits_.clear();
    return last;
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (pid_t pid : alive_) ::kill(pid, SIGKILL);
    }
    for (auto& t : reapers_) t.join();
    reapers_.clear();
  }

 private:
  void reap(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    auto when = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    int status = 0;
    ::waitpid(pid, &status, 0);
    alive_.erase(pid);
    exits_[pid] = when;
  }

  std::string program_;
  std::mutex mutex_;
  std::set<pid_t> alive_;
  std::map<pid_t, Clock::time_point> exits_;
  std::vector<std::thread> reapers_;
};

bool only_ours(vantrel::Workspace& workspace, const std::set<pid_t>& ours) {
  for (int i = 0; i < 400; ++i) {
    auto apps = workspace.running_applications();
    std::set<pid_t> seen;
    bool foreign = false;
    for (const auto& a : apps) {
      seen.insert(a.pid);
      foreign = foreign || ours.count(a.pid) == 0;
    }
    if (foreign) return false;
    if (seen == ours) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figure {
  double wall_ms;
  double beyond_last_exit_ms;
};

bool run_once(const std::string& client, std::size_t targets, const std::vector<std::string>& args,
              Figure& figure) {
  Clients clients(client);
  if (!clients.start(targets, args)) return false;
  auto services = std::make_shared<vantrel::ShellServices>();
  auto workspace = std::make_shared<vantrel::X11Workspace>();
  services->workspace = workspace;
  if (!only_ours(*workspace, clients.pids())) {
    std::fprintf(stderr, "the display lists processes this program did not start\n");
    std::exit(2);
  }
  const auto start = Clock::now();
  vantrel::run_kill_sweep(vantrel::ShellHandle(services));
  const auto end = Clock::now();
  const auto last = clients.last_exit();
  figure.wall_ms = ms(end - start);
  figure.beyond_last_exit_ms = ms(end - last);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || !std::getenv("DISPLAY")) {
    std::fprintf(stderr, "usage: DISPLAY=<own Xvfb> %s <x test client>\n", argv[0]);
    return 2;
  }
  const std::string client = argv[1];
  // The sweep's console lines would drown the figures.
  std::freopen("/dev/null", "w", stderr);

  std::printf("%-28s %8s %12s %22s\n", "case", "targets", "wall (ms)", "beyond last exit (ms)");
  const int rounds = 5;
  for (std::size_t n : {1U, 10U, 50U}) {
    std::vector<Figure> figures;
    for (int r = 0; r < rounds; ++r) {
      Figure f{};
      if (!run_once(client, n, {"--instance", "bench.polite", "--class", "Polite", "--ignore-term"},
                    f)) {
        std::printf("polite: could not start clients\n");
        return 1;
      }
      figures.push_back(f);
    }
    std::sort(figures.begin(), figures.end(), [](const Figure& a, const Figure& b) {
      return a.beyond_last_exit_ms < b.beyond_last_exit_ms;
    });
    const Figure& median = figures[figures.size() / 2];
    std::printf("%-28s %8zu %12.1f %22.1f\n", "polite (median of 5)", n, median.wall_ms,
                median.beyond_last_exit_ms);
    std::fflush(stdout);
  }
  for (std::size_t n : {1U, 10U}) {
    Figure f{};
    if (!run_once(client, n,
                  {"--instance", "bench.stubborn", "--class", "Stubborn", "--ignore-term",
                   "--on-delete", "ignore"},
                  f)) {
      std::printf("stubborn: could not start clients\n");
      return 1;
    }
    std::printf("%-28s %8zu %12.1f %22.1f\n", "all need SIGKILL", n, f.wall_ms,
                f.beyond_last_exit_ms);
    std::fflush(stdout);
  }
  return 0;
}
