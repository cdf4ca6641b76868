// Linux: pidfds (pidfd_open, pidfd_send_signal) through syscall(2), because glibc
// 2.36's <sys/pidfd.h> cannot be included from C++. Process states come from
// /proc/PID/stat. Where no pidfd can be had for a live process (kernels older than
// 5.3, a seccomp filter, no descriptor left) the handle falls back to signalling by
// process id, which is what kill(2) would do anyway.
#include "platform/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace vantrel {
namespace {

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }

int pidfd_send_signal(int fd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0U));
}

}  // namespace

std::int32_t current_pid() { return static_cast<std::int32_t>(::getpid()); }

ProcessHandle ProcessHandle::open(std::int32_t pid) {
  ProcessHandle handle;
  handle.pid_ = pid;
  // Ids below 1 name process groups or every process to kill(2); never a target.
  if (pid < 1) return handle;
  int fd = pidfd_open(pid);
  if (fd >= 0) {
    handle.fd_ = fd;  // pidfds are close-on-exec from the start
  } else if (errno != ESRCH && errno != EINVAL) {
    // No pidfd for a process that exists (an old kernel, a filter that forbids the
    // call, no descriptor left): signal by id as kill(2) would rather than drop it.
    handle.by_id_ = true;
  }
  return handle;
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : pid_(other.pid_), fd_(other.fd_), by_id_(other.by_id_) {
  other.fd_ = -1;
  other.by_id_ = false;
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    pid_ = other.pid_;
    fd_ = other.fd_;
    by_id_ = other.by_id_;
    other.fd_ = -1;
    other.by_id_ = false;
  }
  return *this;
}

ProcessHandle::~ProcessHandle() {
  if (fd_ >= 0) ::close(fd_);
}

bool ProcessHandle::send_signal(int signal) const {
  if (fd_ >= 0) return pidfd_send_signal(fd_, signal) == 0;
  if (by_id_) return ::kill(pid_, signal) == 0;
  return false;
}

bool ProcessHandle::is_running() const {
  if (!exists()) return false;
  char state = process_state_by_id(pid_);
  // The table entry is read by id; it belonged to our process only if that process
  // was still unreaped after the read, since its id cannot be reused before then.
  if (!exists()) return false;
  return state != 0 && state != 'Z' && state != 'X' && state != 'x';
}

char process_state_by_id(std::int32_t pid) {
  if (pid < 1) return 0;
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buffer[512];
  std::string text;
  while (true) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fd);
  // "pid (comm) S ...": the command name may hold blanks and parentheses, so the
  // state follows the last ')'.
  std::size_t paren = text.rfind(')');
  if (paren == std::string::npos || paren + 2 >= text.size()) return 0;
  return text[paren + 2];
}

}  // namespace vantrel
