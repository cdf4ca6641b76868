#pragma once
// The kill sweep: closes every regular application of the user except a short list,
// escalating from a quit request and SIGTERM to SIGKILL, and reports what it did.
//
// Each target is pinned by a process handle from the moment it is listed, so a
// process id that is reused by another program while the sweep runs is never
// signalled and never counted.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.h"
#include "platform/signals.h"

namespace vantrel {

// Sweeps between their first and last step. `relaunch_app` waits for it to be 0.
extern std::atomic<std::size_t> active_sweep_count;

// Never targets, compared ASCII-case-insensitively as whole strings.
inline constexpr std::array<std::string_view, 2> EXCLUDED_BUNDLE_IDS = {"com.apple.finder",
                                                                        "com.vantrel.app"};
inline constexpr std::array<std::string_view, 3> EXCLUDED_APP_NAMES = {"Finder", "Vantrel",
                                                                       "vantrel"};

// What one sweep hands to its report.
struct SweepResult {
  std::size_t closed_count = 0;  // applications chosen as targets, not those that quit
  std::size_t force_closed = 0;  // targets sent SIGKILL
  std::size_t survivors = 0;     // targets alive and not zombies after SIGKILL
  std::uint64_t finder_windows = 0;
  std::size_t session_ended = 0;  // always 0
};

// The targets in the order the workspace listed them; each handle keeps its pid.
using SweepTargets = std::vector<ProcessHandle>;

// Body of the detached thread one click starts: runs one sweep and ends.
void kill_sweep_thread_main(ShellHandle shell);

// One whole sweep; console lines go to standard error. Reports nothing to the caller.
void run_kill_sweep(ShellHandle shell);

// The regular applications of the workspace, minus the excluded ones, the program's
// own process and ids below 2.
SweepTargets collect_sweep_targets(Workspace& workspace, std::int32_t own_pid);

// A quit request to each target that still has an application, then SIGTERM to every
// target.
void ask_targets_to_quit(Workspace& workspace, const SweepTargets& targets);

// Polls every 25 ms until no target exists any more (a zombie still exists) or the
// timeout has passed; may overrun it by one sleep and one scan.
void wait_for_exit(const SweepTargets& targets, std::chrono::milliseconds timeout);

// SIGKILL to each target that still exists; returns how many were sent it.
std::size_t force_kill_remaining(const SweepTargets& targets);

// Targets alive and not zombies.
std::size_t count_survivors(const SweepTargets& targets);

// An identifier or name as the workspace reports it, made owned text: absent is the
// empty string; the bytes up to the first NUL, with every invalid UTF-8 sequence
// replaced by U+FFFD.
std::string nsstring_to_string(const std::optional<std::string>& value);

}  // namespace vantrel
