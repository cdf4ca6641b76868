#pragma once
// Running a program the way a shell would: standard input, output and error are the
// process's own, and the caller waits for the end. Also the running executable's path.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace vantrel {

struct ExitStatus {
  std::optional<int> code;    // the exit code, when the program exited
  std::optional<int> signal;  // the signal that ended it, otherwise
  bool success() const { return code == 0; }
};

// Runs `program` (an absolute path, or looked up on PATH when it holds no '/') with
// the inherited standard streams and waits without a time limit. An error when it
// cannot be started (also when it does not exist) or cannot be waited for.
Result<ExitStatus> command_status(const std::string& program, const std::vector<std::string>& args);

// The path of the running executable as the system reports it, not resolved further.
Result<std::filesystem::path> current_exe();

}  // namespace vantrel
