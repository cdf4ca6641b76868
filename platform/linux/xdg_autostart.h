#pragma once
// Start at login for sessions that follow the XDG autostart specification: a desktop
// entry in "$XDG_CONFIG_HOME/autostart" (or "~/.config/autostart") whose Exec key
// names the executable.
//
// Supports: the user's own autostart folder, created on demand; the entry written by
// atomic replacement and removed by unlink; any executable path whose characters a
// desktop entry can hold (blanks, quotes, backslashes, dollar signs, backquotes and
// percent signs are quoted and escaped).
// Does not: read or honour the system-wide folders of XDG_CONFIG_DIRS, keep a user's
// own edits of the entry, or express a path that is not UTF-8, or one with control
// characters other than tab, line feed and carriage return (each is an error).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/session_autostart.h"

namespace vantrel {

// XDG_CONFIG_HOME when it is an absolute path, else "<home>/.config" (home as
// `home_dir`); none when neither gives one. A relative or empty value is ignored, as the
// base-directory specification asks.
std::optional<std::filesystem::path> xdg_config_home();

// One argument of an Exec key, as it stands in the file: quoted when it holds a
// reserved character (or is empty), '%' doubled, then escaped as a string value
// (backslash, tab, line feed, carriage return). An error when the argument is not
// UTF-8 or holds another control character; it shows the argument with the bytes that
// are not UTF-8 replaced by U+FFFD, and without its control characters.
Result<std::string> desktop_exec_argument(std::string_view argument);

// The whole entry: six lines, each ending in a line feed.
Result<std::string> xdg_autostart_entry(std::string_view app_name, std::string_view executable);

class XdgAutostartEntry : public SessionAutostart {
 public:
  // The entry is "<bundle identifier>.desktop"; its Name is `app_name`.
  XdgAutostartEntry(std::string app_name, std::string bundle_identifier)
      : app_name_(std::move(app_name)), file_name_(std::move(bundle_identifier) + ".desktop") {}

  bool present() const override;
  Result<void> install(std::string_view executable) override;
  Result<void> remove() override;

  // "<config home>/autostart/<bundle identifier>.desktop"; none without a config home.
  // Worked out on each call, so it follows the environment of the moment.
  std::optional<std::filesystem::path> entry_path() const;

 private:
  std::string app_name_;
  std::string file_name_;
};

}  // namespace vantrel
