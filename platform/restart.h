#pragma once
// Starting the utility again: the arguments it was started with, the program that
// opens bundles and addresses (the part "/usr/bin/open" plays on macOS), and the
// restart in place that the relaunch falls back on.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace vantrel {

// The variable that makes the utility relaunch itself once, 3 s after setup. A
// relaunched or restarted instance never inherits it, as a desktop launch would not.
inline constexpr const char* kRelaunchSelfTestVariable = "VTL_RELAUNCH_SELFTEST";

// Keeps the process's arguments (argv[0] included) for `restart_app_process`, and the
// running executable's path; main calls it first thing.
void record_startup_args(int argc, const char* const* argv);
std::vector<std::string> startup_args();

// The running executable's path as it was at start-up (`current_exe` when none was
// recorded). An update moves the bundle that held the executable aside and puts the
// new bundle at its path; the system's own view of the running executable follows
// the old one, while a restart wants the path the user started.
Result<std::filesystem::path> startup_exe();

// The program `name` beside the executable as started (in Contents/MacOS of a bundle),
// where the utility's helper programs live. An error when the running executable
// cannot be found.
Result<std::filesystem::path> program_beside_executable(std::string_view name);

// "vantrel-open" beside the executable as started (in Contents/MacOS of a bundle):
// `-a BUNDLE` starts the bundle's executable, an address goes to the desktop's
// browser. An error when the running executable cannot be found.
Result<std::filesystem::path> opener_program();

// The opener that `bundle` holds in Contents/MacOS.
std::filesystem::path bundle_opener_program(const std::filesystem::path& bundle);

// The program a restart runs: the bundle's CFBundleExecutable when the running
// executable lies in Contents/MacOS of a bundle whose Info.plist names one, else the
// executable itself (paths as at start-up).
Result<std::filesystem::path> restart_target();

// Replaces the process image with `restart_target` and the recorded arguments, in
// place: the same process id, so no second instance ever runs beside this one, and
// every descriptor (the instance lock's among them) is close-on-exec, so the new
// image takes the lock again. The environment is kept without
// VTL_RELAUNCH_SELFTEST. Never returns: when the image cannot be replaced the
// process ends with status 0, unreported.
[[noreturn]] void restart_app_process();

// As above with `program` in place of `restart_target`: after an install has moved
// the bundle the utility was started from, the start-up path names nothing, or
// another copy. Never returns: when `program` cannot replace the image the process
// ends with status 0, unreported.
[[noreturn]] void restart_app_process(const std::filesystem::path& program);

}  // namespace vantrel
