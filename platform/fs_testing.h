#pragma once
// Test seams of the state-file writer: a hook called at each step of a write, so a
// test can end the process (or fail) at a chosen point and look at what survives, and
// the temporary name the next write will try first, so a test can plant something
// there. Product code uses neither.
#include <filesystem>

namespace vantrel::fs_testing {

enum class WriteStep {
  kTemporaryOpened,  // the temporary file exists, empty, with the mode it was created with
  kPartWritten,      // the first half of the content is in the temporary file
  kWritten,          // the whole content is in the temporary file, not yet renamed
  kRenamed,          // the temporary file has replaced the target
};

// `file` is the path the caller asked to write; the temporary file is not named.
using WriteStepHook = void (*)(WriteStep step, const std::filesystem::path& file);

// Installs the hook for every later write in the process (none: no hook).
void set_write_step_hook(WriteStepHook hook);

// The temporary file the next write of `file` (a path that is not a symbolic link)
// in this process tries first, when no other thread writes meanwhile.
std::filesystem::path next_temporary_path(const std::filesystem::path& file);

}  // namespace vantrel::fs_testing
