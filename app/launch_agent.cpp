#include "app/launch_agent.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/command.h"
#include "platform/fs.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace vantrel {
namespace {

// XML character data: the three characters with a meaning in element content become
// entities; every other character stays as it is.
std::string xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

Result<std::string> canonical_executable_path() {
  auto exe = current_exe();
  if (!exe) return Error{exe.error()};
  std::error_code ec;
  fs::path canonical = fs::canonical(*exe, ec);
  if (ec) return Error{"cannot resolve " + utf8_lossy(exe->string()) + ": " + ec.message()};
  return canonical.string();
}

std::optional<fs::path> LaunchAgentAutostart::agent_path() const {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / "Library" / "LaunchAgents" / (app_name_ + ".plist");
}

std::string LaunchAgentAutostart::plist() const {
  std::string arguments = "<string>" + xml_text(app_path_) + "</string>";
  for (const auto& argument : extra_arguments_) {
    arguments += "<string>" + xml_text(argument) + "</string>";
  }
  const std::string lines[] = {
      R"(<?xml version="1.0" encoding="UTF-8"?>)",
      R"(<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">)",
      R"(<plist version="1.0">)",
      "  <dict>",
      "  <key>Label</key>",
      "  <string>" + xml_text(app_name_) + "</string>",
      "  <key>ProgramArguments</key>",
      "  <array>" + arguments + "</array>",
      "  <key>RunAtLoad</key>",
      "  <true/>",
      "  </dict>",
      "</plist>",
  };
  std::string text;
  for (const auto& line : lines) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

Result<bool> LaunchAgentAutostart::is_enabled() const {
  auto path = agent_path();
  return path.has_value() && path_exists(*path);
}

Result<void> LaunchAgentAutostart::check_app_path() const {
  // The errors reach the console and notifications, which take text.
  const std::string shown = utf8_lossy(app_path_);
  if (!path_exists(app_path_)) return Error{"app path doesn't exist: " + shown};
  if (!fs::path(app_path_).is_absolute()) return Error{"app path is not absolute: " + shown};
  // The property list is UTF-8, as is the session's record beside it: a path written
  // there with its other bytes replaced would name another file, or one an attacker
  // put there.
  if (!is_valid_utf8(app_path_)) return Error{"app path is not UTF-8: " + shown};
  return {};
}

Result<void> LaunchAgentAutostart::enable() {
  if (auto checked = check_app_path(); !checked) return checked;
  auto path = agent_path();
  if (!path) return Error{"no home directory"};
  // One level only: the home directory's Library folder is not ours to create.
  const fs::path agents = path->parent_path();
  if (!path_exists(agents) && ::mkdir(agents.c_str(), 0777) != 0) {
    return Error{std::strerror(errno)};
  }
  // Created, or replaced whole: the new text goes to a temporary file renamed over
  // the old one, so a crash leaves the old agent or the new one, never a part.
  if (auto written = write_file(*path, plist()); !written) return Error{written.error()};
  return {};
}

Result<void> LaunchAgentAutostart::disable() {
  auto path = agent_path();
  if (!path || !path_exists(*path)) return {};  // nothing to remove
  if (::unlink(path->c_str()) != 0) return Error{std::strerror(errno)};
  return {};
}

}  // namespace vantrel
