// Children start with SIGTERM and SIGPIPE at their defaults, whatever this process
// did with them: a utility started with SIGTERM ignored must not make its helpers
// unkillable by it, nor deaf to a closed pipe.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>

#include "platform/process.h"
#include "tests/unit/telemetry/child_check.h"

namespace vantrel {
namespace {

TEST(ChildSignals, IgnoredTermAndPipeAreNotPassedOn) {
  EXPECT_EXIT(
      {
        std::signal(SIGTERM, SIG_IGN);
        std::signal(SIGPIPE, SIG_IGN);
        for (int sig : {SIGTERM, SIGPIPE}) {
          // The shell signals itself; it ends by that signal only at its default.
          const std::string script = "kill -" + std::to_string(sig) + " $$; exit 7";
          auto captured = command_output("/bin/sh", {"-c", script});
          CHILD_CHECK(captured.ok());
          CHILD_CHECK(!captured->exit_code.has_value());

          auto inheriting = spawn_inheriting("/bin/sh", {"-c", script});
          CHILD_CHECK(inheriting.ok());
          int status = 0;
          CHILD_CHECK(::waitpid(*inheriting, &status, 0) == *inheriting);
          CHILD_CHECK(WIFSIGNALED(status) && WTERMSIG(status) == sig);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vantrel
