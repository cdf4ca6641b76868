#pragma once
// Update feed resolution: before every update check, decide which manifest URLs the
// updater may use and which version it may install.
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace vantrel {

struct FeedsResolution {
  // The winning URL alone, or every candidate in order when none won.
  std::vector<std::string> endpoints;
  // The version the verified signed release record names; none when no feed won.
  std::optional<std::string> signed_version;
};

// Runs the resolution on the runtime's blocking pool and waits for it. Never fails:
// when the blocking task cannot deliver, the two built-in URLs and no signed version.
FeedsResolution resolve_update_feeds(const ShellHandle& app, const std::string& trigger);

// The resolution itself; runs on a blocking-pool thread.
FeedsResolution resolve_update_feeds_blocking(ShellHandle app, const std::string& trigger);

}  // namespace vantrel
