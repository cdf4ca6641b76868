/*
 * Builds and sends the report for a panic. install_panic_reporter wraps the current panic hook, so
 * each panic runs panic_report first and then the old hook. panic_report names the thread and
 * makes an unhandled "$exception" report with user names scrubbed and the source path shortened.
 * It finalizes the report with whatever code-signature state is known and sends it with a blocking
 * call, unless the CI variable is set.
 */
#include "telemetry/panic_report.h"

#include <array>
#include <vector>

#include "platform/env.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "telemetry/payload.h"
#include "telemetry/sender_internal.h"
#include "telemetry/signature.h"

namespace vantrel {
namespace {

constexpr std::array<std::string_view, 5> kUserDirPrefixes = {"/Users/", "/home/", "\\Users\\",
                                                              "/users/", "\\users\\"};

bool ends_user_segment(char c) {
  return c == '/' || c == '\\' || c == '"' || c == '\'' || c == '\n';
}

std::string panic_text(const PanicInfo& info) {
  std::string text = "panicked at " + info.location.file + ":" +
                     std::to_string(info.location.line) + ":" +
                     std::to_string(info.location.column);
  if (info.message) text += ":\n" + *info.message;
  return text;
}

}  // namespace

std::string scrub_user_dirs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  // Prefixes and segment ends are ASCII, so walking bytes never splits a character
  // that matters: a byte of a multi-byte character never matches either.
  while (pos < text.size()) {
    std::string_view rest = text.substr(pos);
    bool replaced = false;
    for (std::string_view prefix : kUserDirPrefixes) {
      // A prefix needs at least one byte after it, and the name at least one byte before a segment
      // end. "/home/u/x" becomes "/home/~/x", while "/home//x" and a bare "/home/" stay as they
      // are. The first matching prefix in array order wins.
      if (rest.size() <= prefix.size() || !rest.starts_with(prefix)) continue;
      std::size_t name_end = prefix.size();
      while (name_end < rest.size() && !ends_user_segment(rest[name_end])) ++name_end;
      if (name_end == prefix.size()) continue;
      out.append(prefix);
      out.push_back('~');
      pos += name_end;
      replaced = true;
      break;
    }
    if (!replaced) out.push_back(text[pos++]);
  }
  return out;
}

std::string shorten_source_path(std::string_view path) {
  std::string unified = replace_all(path, "\\", "/");
  bool absolute = unified.starts_with('/');
  if (!absolute && !unified.empty()) {
    // The second character, not the second byte: a drive letter is one character.
    std::size_t pos = 0;
    if (is_valid_utf8(unified)) {
      (void)utf8_decode_at(unified, pos);
    } else {
      pos = 1;
    }
    // A path counts as absolute when, after '\' is changed to '/', it starts with '/' or its
    // second character is ':', as in "C:/".
    absolute = pos < unified.size() && unified[pos] == ':';
  }
  if (!absolute) return unified;

  std::vector<std::string_view> parts;
  std::string_view view(unified);
  std::size_t start = 0;
  while (true) {
    std::size_t slash = view.find('/', start);
    parts.push_back(view.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }

  // Worked: "C:\w\app\src\main.cpp" splits into C:, w, app, src and main.cpp. The last "src" is at
  // index 3, so the result is "app/src/main.cpp". With no "src", "/a/b/c.cpp" keeps "b/c.cpp". A
  // "src" at index 0 leaves the last-two default.
  std::size_t first = parts.size() >= 2 ? parts.size() - 2 : 0;
  for (std::size_t i = parts.size(); i-- > 0;) {
    if (parts[i] == "src") {
      if (i > 0) first = i - 1;
      break;
    }
  }
  std::string out;
  for (std::size_t i = first; i < parts.size(); ++i) {
    if (i > first) out.push_back('/');
    out.append(parts[i]);
  }
  return out;
}

ExceptionReport panic_exception_report(const PanicInfo& info, std::string_view thread) {
  std::string short_path = shorten_source_path(info.location.file);
  // The location holds the line but no column, so every panic on one line gets the same
  // fingerprint, for example "panic:app/src/main.cpp:42".
  std::string location = short_path + ":" + std::to_string(info.location.line);

  ExceptionReport report;
  report.message = scrub_user_dirs(panic_text(info));
  report.properties.push_back({"panic_location", json_string(location)});
  report.properties.push_back({"panic_thread", json_string(thread)});
  report.fingerprint = "panic:" + location;
  report.frame = ExceptionFrame{"panic in " + std::string(thread), short_path, info.location.line};
  report.kind = "panic";
  report.level = "error";
  report.handled = false;
  return report;
}

void panic_report(const PanicInfo& info) {
  std::string thread = current_thread_name().value_or("unnamed");
  ExceptionReport report = panic_exception_report(info, thread);
  std::optional<nlohmann::ordered_json> payload = build_exception_event(report);
  if (!payload) return;
  // No waiting for the code-signature check: the process is about to end.
  std::string body =
      finalize_body(std::move(*payload), signed_state().value_or(SignedState::Unknown));
  if (env_var_os("CI")) return;
  (void)telemetry_internal::send_blocking_with(std::move(body), false);
}

void install_panic_reporter() {
  PanicHook previous = take_panic_hook();
  set_panic_hook([previous = std::move(previous)](const PanicInfo& info) {
    panic_report(info);
    // The taken hook runs only after panic_report returns, so the usual message comes after the
    // report's wait.
    previous(info);
  });
}

}  // namespace vantrel
