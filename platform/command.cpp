/*
 * Runs a child with inherited streams and waits for it to end, and reads the running executable's
 * path from Linux's /proc/self/exe link.
 */
#include "platform/command.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/process.h"

namespace vantrel {

Result<ExitStatus> command_status(const std::string& program,
                                  const std::vector<std::string>& args) {
  Result<pid_t> started = spawn_inheriting(program, args);
  if (!started) return Error{started.error()};
  pid_t pid = *started;

  int status = 0;
  // Retried when a signal interrupts the wait. Without options waitpid reports only a child that
  // has ended, so it either exited or was killed by a signal.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error{std::string("waitpid: ") + std::strerror(errno)};
  }
  ExitStatus result;
  if (WIFEXITED(status)) {
    result.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

Result<std::filesystem::path> current_exe() {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error{"cannot find the running executable: " + ec.message()};
  return path;
}

}  // namespace vantrel
