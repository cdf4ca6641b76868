/*
 * Turns an ExceptionReport into an "$exception" payload. The report's own properties come first,
 * followed by the exception list, the handled flag, the issue name and the optional fingerprint
 * and level; build_payload adds the common fields. capture_exception sends the result in the
 * background unless the CI variable is set. update_failed_report fills a handled report of a fixed
 * form.
 */
#include "telemetry/exception.h"

#include "platform/env.h"
#include "platform/text.h"
#include "telemetry/payload.h"
#include "telemetry/sender.h"

namespace vantrel {
namespace {

constexpr std::size_t kMaxValueChars = 200;

std::string exception_value(const std::string& message) {
  // Counted in characters, so a message of multi-byte letters is not cut early.
  std::string text = is_valid_utf8(message) ? message : utf8_lossy(message);
  // Invalid bytes are replaced first, so the count is over real characters. A 250-character
  // message becomes its first 200 characters plus "…", 201 characters in all.
  if (utf8_char_count(text) <= kMaxValueChars) return text;
  return std::string(utf8_prefix_chars(text, kMaxValueChars)) + "\u2026";
}

}  // namespace

std::optional<nlohmann::ordered_json> build_exception_event(const ExceptionReport& report) {
  using json = nlohmann::ordered_json;

  json mechanism = json::object();
  mechanism["handled"] = report.handled;
  // Marks as "synthetic" a report that has no source frame.
  mechanism["synthetic"] = !report.frame.has_value();

  json exception = json::object();
  exception["type"] = json_string(report.kind);
  exception["value"] = json_string(exception_value(report.message));
  exception["mechanism"] = std::move(mechanism);
  if (report.frame) {
    json frame = json::object();
    frame["platform"] = json_string("custom");
    frame["lang"] = json_string("cpp");
    frame["function"] = json_string(report.frame->function);
    frame["in_app"] = true;
    frame["resolved"] = true;
    if (report.frame->filename) frame["filename"] = json_string(*report.frame->filename);
    if (report.frame->line) frame["lineno"] = *report.frame->line;
    json stacktrace = json::object();
    stacktrace["type"] = json_string("raw");
    stacktrace["frames"] = json::array({std::move(frame)});
    exception["stacktrace"] = std::move(stacktrace);
  }

  std::vector<EventProperty> properties = report.properties;
  // These are appended after the report's own properties. If the report already holds one of these
  // keys, the later value replaces it in its first position.
  properties.push_back({"$exception_list", json::array({std::move(exception)})});
  properties.push_back({"exception_handled", report.handled});
  properties.push_back({"$issue_name", json_string(report.kind)});
  if (report.fingerprint) {
    properties.push_back({"$exception_fingerprint", json_string(*report.fingerprint)});
  }
  if (report.level) properties.push_back({"$exception_level", json_string(*report.level)});
  return build_payload("$exception", properties);
}

void capture_exception(ExceptionReport report) {
  std::optional<nlohmann::ordered_json> payload = build_exception_event(report);
  if (!payload) return;
  if (env_var_os("CI")) return;
  send_in_background(std::move(*payload));
}

ExceptionReport update_failed_report(std::string_view category) {
  ExceptionReport report;
  report.message = std::string(category);
  report.properties.push_back({"category", json_string(category)});
  // Category "network" gives the message "network" and the fingerprint "update_failed:network".
  // The frame names only a function, with no file or line.
  report.fingerprint = "update_failed:" + std::string(category);
  report.frame = ExceptionFrame{"update_failed", std::nullopt, std::nullopt};
  report.kind = "update_failed";
  report.level = "error";
  report.handled = true;
  return report;
}

}  // namespace vantrel
