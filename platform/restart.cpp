/*
 * Keeps the command line and executable path recorded at startup under one mutex, and uses them to
 * find programs next to the executable and to replace the running process with a fresh copy of
 * itself. The restart reuses the recorded arguments after argv[0] and this process's environment
 * minus the self-test variable, then calls execve; when no target can be found or the exec fails,
 * the process exits with code 0.
 */
#include "platform/restart.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <optional>

#include "platform/bundle.h"
#include "platform/command.h"
#include "platform/exit.h"

extern char** environ;

namespace vantrel {
namespace {

std::mutex& args_mutex() {
  static std::mutex m;
  return m;
}

std::vector<std::string>& recorded_args() {
  static std::vector<std::string> args;
  return args;
}

std::optional<std::filesystem::path>& recorded_exe() {
  static std::optional<std::filesystem::path> exe;
  return exe;
}

}  // namespace

void record_startup_args(int argc, const char* const* argv) {
  std::lock_guard<std::mutex> lock(args_mutex());
  auto& args = recorded_args();
  args.clear();
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) args.emplace_back(argv[i]);
  auto exe = current_exe();
  // A failed lookup records nothing, so startup_exe asks current_exe again on each call.
  recorded_exe() = exe ? std::optional<std::filesystem::path>(*exe) : std::nullopt;
}

Result<std::filesystem::path> startup_exe() {
  {
    std::lock_guard<std::mutex> lock(args_mutex());
    if (recorded_exe()) return *recorded_exe();
  }
  return current_exe();
}

std::vector<std::string> startup_args() {
  std::lock_guard<std::mutex> lock(args_mutex());
  return recorded_args();
}

Result<std::filesystem::path> program_beside_executable(std::string_view name) {
  auto exe = startup_exe();
  if (!exe) return Error{exe.error()};
  return exe->parent_path() / name;
}

Result<std::filesystem::path> opener_program() { return program_beside_executable(kOpenerName); }

std::filesystem::path bundle_opener_program(const std::filesystem::path& bundle) {
  return bundle / "Contents" / "MacOS" / kOpenerName;
}

Result<std::filesystem::path> restart_target() {
  auto exe = startup_exe();
  if (!exe) return Error{exe.error()};
  // Inside a bundle, its named executable is restarted when one is found; otherwise the executable
  // itself.
  if (auto bundle = bundle_containing(*exe)) {
    if (auto named = bundle_executable(*bundle)) return *named;
  }
  return *exe;
}

void restart_app_process() {
  auto target = restart_target();
  if (!target) exit_process(0);
  restart_app_process(*target);
}

void restart_app_process(const std::filesystem::path& target) {
  const std::string program = target.string();

  std::vector<std::string> args = startup_args();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  // The recorded argv[0] is skipped and the target path takes its place: recorded {"app", "-v"}
  // with target /opt/x gives {"/opt/x", "-v"}.
  for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].data());
  argv.push_back(nullptr);

  const std::size_t name_len = std::strlen(kRelaunchSelfTestVariable);
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e) {
    // Checking for '=' right after the name drops only that exact variable; one whose name merely
    // starts with it is kept.
    if (std::strncmp(*e, kRelaunchSelfTestVariable, name_len) == 0 && (*e)[name_len] == '=') {
      continue;
    }
    envp.push_back(*e);
  }
  envp.push_back(nullptr);

  // The new image starts as from a shell: no blocked signals (this may be any thread)
  // and SIGPIPE back to its default, which the utility ignores for itself again.
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ::execve(program.c_str(), argv.data(), envp.data());
  // Reached only when execve fails.
  exit_process(0);
}

}  // namespace vantrel
