#include "platform/linux/xdg_autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace vantrel {
namespace {

// Characters that oblige an Exec argument to be quoted.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }
// The control characters a string value can carry, as an escape sequence.
bool is_escapable_control(char c) { return c == '\t' || c == '\n' || c == '\r'; }

// The text as an error shows it: the control characters a string value cannot carry
// as '?', so the error stays one line of plain text.
std::string without_controls(std::string_view text) {
  std::string shown(text);
  for (char& c : shown) {
    if (is_control(static_cast<unsigned char>(c)) && !is_escapable_control(c)) c = '?';
  }
  return shown;
}

Result<void> check_controls(std::string_view text) {
  for (char c : text) {
    if (is_control(static_cast<unsigned char>(c)) && !is_escapable_control(c)) {
      return Error{"a desktop entry cannot hold the control characters of " +
                   without_controls(text)};
    }
  }
  return {};
}

// The escapes of string values. They are undone before anything else reads the value,
// so they go on last.
std::string string_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  // A leading blank would be taken for white space around the '='.
  if (!out.empty() && out.front() == ' ') out.replace(0, 1, "\\s");
  return out;
}

// The errors of `install` carry the system's text of the failed operation alone, as
// the property list's do, so both read alike wherever start at login reports them.
Error system_error(int err) { return Error{std::strerror(err)}; }

// Creates the directory with its missing parents; an existing directory is a success.
Result<void> make_directories(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error{ec.message()};
  if (!fs::is_directory(dir, ec)) return system_error(ENOTDIR);
  return {};
}

}  // namespace

std::optional<fs::path> xdg_config_home() {
  if (auto value = env_var_os("XDG_CONFIG_HOME"); value && !value->empty()) {
    fs::path dir(*value);
    if (dir.is_absolute()) return dir;
  }
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".config";
}

Result<std::string> desktop_exec_argument(std::string_view text) {
  // A desktop entry is UTF-8: the path with other bytes replaced would name another
  // file, perhaps one an attacker put there.
  if (!is_valid_utf8(text)) {
    return Error{"a desktop entry cannot hold text that is not UTF-8: " +
                 without_controls(utf8_lossy(text))};
  }
  if (auto checked = check_controls(text); !checked) return Error{checked.error()};
  bool quote = text.empty();
  for (char c : text) {
    if (kReserved.find(c) != std::string_view::npos || is_control(static_cast<unsigned char>(c)))
      quote = true;
  }
  std::string out;
  if (quote) out += '"';
  for (char c : text) {
    if (c == '%') {
      out += "%%";  // field codes are expanded after the quotes are undone
    } else if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  if (quote) out += '"';
  return string_value(out);
}

Result<std::string> xdg_autostart_entry(std::string_view app_name, std::string_view executable) {
  const std::string name = utf8_lossy(app_name);
  if (auto checked = check_controls(name); !checked) return Error{checked.error()};
  auto exec = desktop_exec_argument(executable);
  if (!exec) return Error{exec.error()};
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" +
         string_value(name) +
         "\n"
         "Exec=" +
         *exec +
         "\n"
         "X-GNOME-Autostart-enabled=true\n"
         "NoDisplay=true\n";
}

std::optional<fs::path> XdgAutostartEntry::entry_path() const {
  auto config = xdg_config_home();
  if (!config) return std::nullopt;
  return *config / "autostart" / file_name_;
}

bool XdgAutostartEntry::present() const {
  auto path = entry_path();
  return path && path_exists(*path);
}

Result<void> XdgAutostartEntry::install(std::string_view executable) {
  // A path the entry cannot express is an argument the write cannot take.
  auto text = xdg_autostart_entry(app_name_, executable);
  if (!text) return system_error(EINVAL);
  auto path = entry_path();
  if (!path) return Error{"no home directory"};
  // A configuration folder made here is the user's alone, as the base-directory
  // specification asks of folders it has to create.
  const fs::path config = path->parent_path().parent_path();
  if (!path_exists(config)) {
    if (auto made = make_directories(config); !made) return made;
    (void)::chmod(config.c_str(), 0700);
  }
  if (auto made = make_directories(path->parent_path()); !made) return made;
  return write_file_atomic(*path, *text);
}

Result<void> XdgAutostartEntry::remove() {
  auto path = entry_path();
  if (!path) return {};
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return Error{std::strerror(errno)};
  return {};
}

std::shared_ptr<SessionAutostart> make_session_autostart(std::string app_name,
                                                         std::string bundle_identifier) {
  return std::make_shared<XdgAutostartEntry>(std::move(app_name), std::move(bundle_identifier));
}

}  // namespace vantrel
