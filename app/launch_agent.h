#pragma once
// Start at login through a per-user LaunchAgent property list: launchd reads
// {home}/Library/LaunchAgents/{app name}.plist at login and starts the executable.
// The file's presence is the whole state, so it is written in place and never locked.
// Sessions that never read the file get their own record beside it (login_autostart.h).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/autostart.h"
#include "platform/result.h"

namespace vantrel {

class LaunchAgentAutostart : public AutostartManager {
 public:
  LaunchAgentAutostart(std::string app_name, std::string app_path,
                       std::vector<std::string> extra_arguments = {})
      : app_name_(std::move(app_name)),
        app_path_(std::move(app_path)),
        extra_arguments_(std::move(extra_arguments)) {}

  // The first steps of `enable`: the app path must exist, be absolute and be UTF-8
  // text, which the property list can hold. Errors, each with the path shown with its
  // bytes that are not UTF-8 replaced by U+FFFD: "app path doesn't exist: {path}",
  // "app path is not absolute: {path}", "app path is not UTF-8: {path}".
  Result<void> check_app_path() const;
  // Yes exactly when the agent file's metadata can be read; never fails.
  Result<bool> is_enabled() const override;
  // Errors: those of `check_app_path`, or the system's text of a failed file or
  // directory operation. Nothing is written after an error of `check_app_path`.
  Result<void> enable() override;
  // No agent file is a success without change.
  Result<void> disable() override;

  const std::string& app_name() const { return app_name_; }
  const std::string& app_path() const { return app_path_; }
  // {home}/Library/LaunchAgents/{app name}.plist; none without a home directory.
  std::optional<std::filesystem::path> agent_path() const;
  // The property list: twelve lines joined by "\n", no newline after the last.
  std::string plist() const;

 private:
  std::string app_name_;
  std::string app_path_;
  std::vector<std::string> extra_arguments_;
};

// The running executable's canonical path, its bytes as they are (not necessarily
// UTF-8); an error when it cannot be found or resolved.
Result<std::string> canonical_executable_path();

}  // namespace vantrel
