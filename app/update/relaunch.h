#pragma once
// Restarting the utility after an installed update.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/shell.h"

namespace vantrel {

// The detached script that restarts the utility: it waits (at most 150 polls of
// 0.2 s) for this process to end, then has the opener start the bundle.
inline constexpr std::string_view RELAUNCH_SCRIPT =
    "n=0; while /bin/kill -0 {pid} 2>/dev/null && [ $n -lt 150 ]; do /bin/sleep 0.2; "
    "n=$((n+1)); done; exec {opener} -a {bundle}";

// Waits up to 60 s (by `clock`'s monotonic time, polling every 100 ms) until no kill
// sweep runs; says so on the console when one is still running at the deadline.
void wait_for_sweeps(Clock& clock);

// B when `exe` is B/Contents/MacOS/<name> and B's extension is exactly "app" (byte
// comparisons, case-sensitive); none otherwise.
std::optional<std::filesystem::path> relaunch_bundle_path(const std::filesystem::path& exe);

// The path as one word for /bin/sh that the shell reads back byte for byte, whatever
// the bytes (a path holds no NUL): every single quote written as '\'' and the whole
// enclosed in single quotes.
std::string shell_quote_path(const std::filesystem::path& path);

// RELAUNCH_SCRIPT for this process id, bundle and opener program.
std::string relaunch_script(std::int32_t pid, const std::filesystem::path& bundle,
                            const std::filesystem::path& opener);

// Waits for running sweeps, hands the restart of the bundle the utility was started
// from to a detached helper and ends the process with status 0. When the executable
// lies outside a bundle or the helper cannot be started, restarts in place instead.
// Never returns; callable from any thread.
[[noreturn]] void relaunch_app(ShellHandle app);

// As above after an install: the bundle restarted, through its own opener, is the one
// the install replaced, wherever it has been moved since the utility started. When
// the helper cannot be started, that bundle's executable (as its Info.plist names it)
// replaces the process in place; when none can be found, the process ends with status
// 0, unreported.
[[noreturn]] void relaunch_app(ShellHandle app, const std::filesystem::path& installed_bundle);

}  // namespace vantrel
