#include "tests/support/test_copy.h"

#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "tests/support/temp_dir.h"

namespace vantrel::testing {

namespace fs = std::filesystem;

Result<CommandOutput> run_test_copy(const fs::path& exe, const std::string& test_name,
                                    const fs::path& output_file, std::chrono::seconds timeout) {
  std::error_code ec;
  fs::create_directories(exe.parent_path(), ec);
  fs::copy_file("/proc/self/exe", exe, fs::copy_options::overwrite_existing, ec);
  if (ec) return Error{"cannot copy the test program: " + ec.message()};
  fs::permissions(exe, fs::perms::owner_all, fs::perm_options::add, ec);
  const fs::path out = output_file.empty() ? fs::path(exe.string() + ".out") : output_file;
  auto started =
      spawn_inheriting("/bin/sh", {"-c", "exec \"$0\" \"$1\" > \"$2\" 2>&1", exe.string(),
                                   "--gtest_filter=" + test_name, out.string()});
  if (!started) return Error{started.error()};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (::waitpid(*started, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(*started, SIGKILL);
      ::waitpid(*started, &status, 0);
      return Error{"timed out"};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  CommandOutput output;
  if (WIFEXITED(status)) output.exit_code = WEXITSTATUS(status);
  output.out = read_test_file(out);
  return output;
}

}  // namespace vantrel::testing
