#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

#include "platform/thread.h"

extern char** environ;

namespace vantrel {
namespace {

using Clock = std::chrono::steady_clock;

// How often the end of a child leading its own group is looked for when the system
// gives no pidfd to tell it.
constexpr int kEndTickMs = 10;

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }

std::optional<int> exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

std::optional<int> signal_of(int status) {
  if (WIFSIGNALED(status)) return WTERMSIG(status);
  return std::nullopt;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool unset_by(const std::vector<std::string>& names, const char* entry) {
  std::string_view text(entry);
  std::string_view name = text.substr(0, text.find('='));
  for (const auto& n : names) {
    if (name == n) return true;
  }
  return false;
}

// Starts `program` with the signal mask cleared and the signals this process may
// ignore or catch put back to their defaults, so the child starts as from a shell.
// A failure is the system's text alone.
Result<pid_t> spawn_with(const std::string& program, const std::vector<std::string>& args,
                         const posix_spawn_file_actions_t* actions, const SpawnOptions& options) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_session) {
    flags |= POSIX_SPAWN_SETSID;  // a new session is a new process group as well
  } else if (options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  char** envp = environ;
  std::vector<char*> kept;
  if (!options.unset_env.empty()) {
    for (char** e = environ; e && *e; ++e) {
      if (!unset_by(options.unset_env, *e)) kept.push_back(*e);
    }
    kept.push_back(nullptr);
    envp = kept.data();
  }

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), actions, &attr, argv.data(), envp);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error{std::strerror(rc)};
  return pid;
}

Result<pid_t> spawn_with(const std::string& program, const std::vector<std::string>& args,
                         const posix_spawn_file_actions_t* actions) {
  Result<pid_t> pid = spawn_with(program, args, actions, SpawnOptions{});
  if (!pid) return Error{"cannot start " + program + ": " + pid.error()};
  return pid;
}

// Starts the file open at `program_fd` with `in`, `out` and `err` as its standard
// streams, as `spawn_with` starts a program by its path: signal mask cleared, the
// same signals put back to their defaults, nothing else inherited; `environment`,
// when given, is the child's whole environment, this process's otherwise; with
// `own_group` the child leads a new process group, made before the exec so that it is
// there by the time this returns. posix_spawn has no way to start a descriptor, so this
// forks and calls execveat itself. A failure is the system's text alone.
Result<pid_t> spawn_descriptor(int program_fd, const std::string& name,
                               const std::vector<std::string>& args, int in, int out, int err,
                               const std::vector<std::string>* environment, bool own_group) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char** envp = environ;
  std::vector<char*> given;
  if (environment != nullptr) {
    for (const auto& e : *environment) given.push_back(const_cast<char*>(e.c_str()));
    given.push_back(nullptr);
    envp = given.data();
  }

  // The child reports a failed exec here; the write end closes with a successful one.
  int report[2] = {-1, -1};
  if (::pipe2(report, O_CLOEXEC) != 0) return Error{std::strerror(errno)};

  // No handler of this process may run in the child before the exec.
  sigset_t all;
  sigfillset(&all);
  sigset_t old;
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on: other threads' locks stay held.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGTERM, SIGINT}) ::sigaction(sig, &dfl, nullptr);
    // Each stream is first lifted above 2, so no dup2 below overwrites one that a
    // later dup2 still reads (a process started with 0, 1 or 2 closed gets pipes
    // there).
    const int sources[3] = {::fcntl(in, F_DUPFD_CLOEXEC, 3), ::fcntl(out, F_DUPFD_CLOEXEC, 3),
                            ::fcntl(err, F_DUPFD_CLOEXEC, 3)};
    int failed = 0;
    if (own_group && ::setpgid(0, 0) != 0) failed = errno;
    for (int target = 0; target < 3 && failed == 0; ++target) {
      if (sources[target] < 0 || ::dup2(sources[target], target) < 0) failed = errno;
    }
    // An interpreted program is read by its interpreter through this descriptor's
    // name after the exec, so it has to survive the exec. An O_PATH descriptor gives
    // the program nothing but a name for its own file.
    if (failed == 0 && ::fcntl(program_fd, F_SETFD, 0) < 0) failed = errno;
    if (failed == 0) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::syscall(SYS_execveat, program_fd, "", argv.data(), envp, AT_EMPTY_PATH);
      failed = errno;
    }
    [[maybe_unused]] ssize_t n = ::write(report[1], &failed, sizeof failed);
    ::_exit(127);
  }
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return Error{std::strerror(fork_errno)};
  }
  int exec_errno = 0;
  ssize_t got;
  while ((got = ::read(report[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    // The child ends at once after its report.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Error{std::strerror(exec_errno)};
  }
  return pid;
}

}  // namespace

Result<Fd> open_program(const std::filesystem::path& program) {
  Fd fd(::open(program.c_str(), O_PATH | O_CLOEXEC));
  if (!fd.valid()) return Error{std::strerror(errno)};
  return fd;
}

Result<pid_t> spawn_inheriting(const std::string& program, const std::vector<std::string>& args) {
  return spawn_with(program, args, nullptr);
}

Result<pid_t> spawn_inheriting(const std::string& program, const std::vector<std::string>& args,
                               const SpawnOptions& options) {
  return spawn_with(program, args, nullptr, options);
}

Result<Child> Child::spawn(const std::string& program, const std::vector<std::string>& args) {
  return spawn(program, args, -1);
}

Result<Child> Child::spawn(const std::string& program, const std::vector<std::string>& args,
                           int stdin_fd) {
  return spawn(program, args, stdin_fd, -1);
}

Result<Child> Child::spawn(const std::string& program, const std::vector<std::string>& args,
                           int stdin_fd, int stdout_fd) {
  return spawn_piped(stdout_fd, [&](int out, int err) -> Result<pid_t> {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdin_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    Result<pid_t> pid = spawn_with(program, args, &actions);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  });
}

Result<Child> Child::spawn_opened(int program_fd, const std::string& name,
                                  const std::vector<std::string>& args, int stdin_fd,
                                  int stdout_fd) {
  return spawn_opened_with(program_fd, name, args, stdin_fd, stdout_fd, nullptr,
                           ChildGroup::shared);
}

Result<Child> Child::spawn_opened(int program_fd, const std::string& name,
                                  const std::vector<std::string>& args, int stdin_fd, int stdout_fd,
                                  const std::vector<std::string>& environment, ChildGroup group) {
  return spawn_opened_with(program_fd, name, args, stdin_fd, stdout_fd, &environment, group);
}

Result<Child> Child::spawn_opened_with(int program_fd, const std::string& name,
                                       const std::vector<std::string>& args, int stdin_fd,
                                       int stdout_fd, const std::vector<std::string>* environment,
                                       ChildGroup group) {
  const bool own_group = group == ChildGroup::own;
  Result<Child> child = spawn_piped(stdout_fd, [&](int out, int err) -> Result<pid_t> {
    Fd null_input;
    if (stdin_fd < 0) {
      null_input = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!null_input.valid()) return Error{std::string("/dev/null: ") + std::strerror(errno)};
    }
    const int in = stdin_fd >= 0 ? stdin_fd : null_input.get();
    Result<pid_t> pid =
        spawn_descriptor(program_fd, name, args, in, out, err, environment, own_group);
    if (!pid) return Error{"cannot start " + name + ": " + pid.error()};
    return pid;
  });
  if (child && own_group) {
    child->own_group_ = true;
    // None (a seccomp filter, an old kernel, no descriptor left): `collect` looks for
    // the end at intervals instead.
    child->ended_fd_ = pidfd_open(child->pid_);
  }
  return child;
}

Result<Child> Child::spawn_piped(int stdout_fd,
                                 const std::function<Result<pid_t>(int out, int err)>& start) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (stdout_fd < 0 && ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    return Error{std::string("pipe: ") + std::strerror(errno)};
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int err = errno;
    close_fd(out_pipe[0]);
    close_fd(out_pipe[1]);
    return Error{std::string("pipe: ") + std::strerror(err)};
  }
  Result<pid_t> pid = start(stdout_fd >= 0 ? stdout_fd : out_pipe[1], err_pipe[1]);
  close_fd(out_pipe[1]);
  ::close(err_pipe[1]);
  if (!pid) {
    close_fd(out_pipe[0]);
    ::close(err_pipe[0]);
    return Error{pid.error()};
  }
  return Child(*pid, out_pipe[0], err_pipe[0]);
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      out_fd_(other.out_fd_),
      err_fd_(other.err_fd_),
      own_group_(other.own_group_),
      ended_fd_(other.ended_fd_) {
  other.pid_ = -1;
  other.out_fd_ = -1;
  other.err_fd_ = -1;
  other.ended_fd_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    close_fds();
    pid_ = other.pid_;
    out_fd_ = other.out_fd_;
    err_fd_ = other.err_fd_;
    own_group_ = other.own_group_;
    ended_fd_ = other.ended_fd_;
    other.pid_ = -1;
    other.out_fd_ = -1;
    other.err_fd_ = -1;
    other.ended_fd_ = -1;
  }
  return *this;
}

Child::~Child() {
  kill_and_reap();
  close_fds();
}

void Child::close_fds() {
  close_fd(out_fd_);
  close_fd(err_fd_);
  close_fd(ended_fd_);
}

Result<bool> Child::has_ended() const {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno == EINTR) return false;
    return Error{std::string("waitid: ") + std::strerror(errno)};
  }
  return info.si_pid == pid_;
}

int Child::end_group_and_reap() {
  // The leader is still unreaped here, so no other process can have taken its id as
  // its own or its group's.
  if (own_group_) ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return status;
}

void Child::kill_and_reap() {
  if (pid_ <= 0) return;
  // The child itself as well as its group: it may have left the group.
  ::kill(pid_, SIGKILL);
  end_group_and_reap();
}

Result<CommandOutput> Child::collect(std::optional<std::chrono::milliseconds> timeout,
                                     std::optional<std::size_t> max_output) {
  if (pid_ <= 0) return Error{"child already collected"};
  const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  auto remaining_ms = [&]() -> int {
    if (!timeout) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
  };
  auto fail = [&](std::string text) -> Result<CommandOutput> {
    kill_and_reap();
    close_fds();
    return Error{std::move(text)};
  };

  CommandOutput output;
  char buffer[4096];
  // Reads once from each pipe that `poll` found ready in `fds`; false when standard
  // output has gone over `max_output`.
  auto read_ready = [&](const pollfd* fds, nfds_t n) {
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0 || (fds[i].fd != out_fd_ && fds[i].fd != err_fd_)) continue;
      const bool is_out = fds[i].fd == out_fd_;
      int& fd = is_out ? out_fd_ : err_fd_;
      ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got > 0 && is_out) {
        output.out.append(buffer, static_cast<size_t>(got));
        if (max_output && output.out.size() > *max_output) return false;
      } else if (got > 0) {
        const std::size_t room = kCollectErrorKept - output.err.size();
        output.err.append(buffer, std::min(room, static_cast<size_t>(got)));
      } else if (got == 0 || errno != EINTR) {
        close_fd(fd);
      }
    }
    return true;
  };
  auto over = [&] {
    return fail(std::string(kCollectOutputOver) + std::to_string(*max_output) + " bytes");
  };
  // The pipes still open, and the child's end when it leads a group.
  auto watched = [&](pollfd(&fds)[3]) {
    nfds_t n = 0;
    if (out_fd_ >= 0) fds[n++] = pollfd{out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[n++] = pollfd{err_fd_, POLLIN, 0};
    if (ended_fd_ >= 0) fds[n++] = pollfd{ended_fd_, POLLIN, 0};
    return n;
  };
  // Without a pidfd, the end of a group child is looked for at each tick.
  const bool ticking = own_group_ && ended_fd_ < 0;

  bool ended = false;
  while (!ended && (out_fd_ >= 0 || err_fd_ >= 0)) {
    pollfd fds[3];
    const nfds_t n = watched(fds);
    int wait_ms = remaining_ms();
    if (timeout && wait_ms == 0) break;
    if (ticking && (wait_ms < 0 || wait_ms > kEndTickMs)) wait_ms = kEndTickMs;
    int ready = ::poll(fds, n, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0 && !ticking) break;
    if (!read_ready(fds, n)) return over();
    if (own_group_) {
      Result<bool> now = has_ended();
      if (!now) return fail(now.error());
      ended = *now;
    }
  }

  if (own_group_) {
    // Output closed before the end was seen, or the bound passed: the child's end
    // decides, within the bound.
    while (!ended) {
      Result<bool> now = has_ended();
      if (!now) return fail(now.error());
      if (*now) break;
      const int wait_ms = remaining_ms();
      if (timeout && wait_ms == 0) return fail(std::string(kCollectTimedOut));
      if (ended_fd_ >= 0) {
        pollfd end{ended_fd_, POLLIN, 0};
        ::poll(&end, 1, wait_ms);
      } else {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(wait_ms < 0 ? kEndTickMs : std::min(wait_ms, kEndTickMs)));
      }
    }
    // The child has ended, and all it wrote is in the pipes. Its group goes first, so
    // that nothing of it writes on while the rest is read, without waiting for the
    // pipes to close: something the group started elsewhere may hold them open.
    ::kill(-pid_, SIGKILL);
    close_fd(ended_fd_);  // readable from now on: the pipes alone are polled
    while (out_fd_ >= 0 || err_fd_ >= 0) {
      if (timeout && Clock::now() >= deadline) return fail(std::string(kCollectTimedOut));
      pollfd fds[3];
      const nfds_t n = watched(fds);
      int ready = ::poll(fds, n, 0);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      if (!read_ready(fds, n)) return over();
    }
    const int status = end_group_and_reap();
    close_fds();
    output.exit_code = exit_code_of(status);
    output.signal = signal_of(status);
    return output;
  }

  // Output is closed (or the bound has passed): wait for the exit itself.
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      close_fds();
      output.exit_code = exit_code_of(status);
      output.signal = signal_of(status);
      return output;
    }
    if (r < 0 && errno != EINTR) {
      pid_ = -1;
      close_fds();
      return Error{std::string("waitpid: ") + std::strerror(errno)};
    }
    if (timeout && Clock::now() >= deadline) return fail(std::string(kCollectTimedOut));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

namespace {

void reap_in_background(pid_t pid) {
  // Reaped by a thread of its own; should that thread not start, the child is left
  // for the process's end rather than waited for here.
  (void)try_spawn_thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
}

}  // namespace

Result<void> start_detached(const std::string& program, const std::vector<std::string>& args) {
  Result<pid_t> started = spawn_inheriting(program, args);
  if (!started) return Error{started.error()};
  reap_in_background(*started);
  return {};
}

Result<void> start_detached(const std::string& program, const std::vector<std::string>& args,
                            const SpawnOptions& options) {
  Result<pid_t> started = spawn_inheriting(program, args, options);
  if (!started) return Error{started.error()};
  reap_in_background(*started);
  return {};
}

Result<CommandOutput> command_output(const std::string& program,
                                     const std::vector<std::string>& args) {
  auto child = Child::spawn(program, args);
  if (!child) return Error{child.error()};
  return child->collect();
}

}  // namespace vantrel
