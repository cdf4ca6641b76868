#pragma once
// The setup hook: runs once on the main thread while the application is built, after
// the plugins. Reports the launch, applies the language chosen in an earlier run,
// greets a new installation and turns start at login on for it, sets the menu's check
// marks, starts the update machinery and titles the version item.
#include <filesystem>
#include <optional>

#include "platform/result.h"
#include "platform/shell.h"

namespace vantrel {

// Always succeeds; only a self-test thread that cannot be started ends the process.
Result<void> setup_app(const ShellHandle& app);

// The "language" file in the application data directory; none without a home
// directory.
std::optional<std::filesystem::path> language_file_path(const ShellHandle& app);

}  // namespace vantrel
