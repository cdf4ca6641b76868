#pragma once
// Error and panic reports, sent as "$exception" events in the analytics service's
// exception format.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/event.h"

namespace vantrel {

struct ExceptionFrame {
  std::string function;
  std::optional<std::string> filename;
  std::optional<std::uint32_t> line;
};

struct ExceptionReport {
  std::string message;
  std::vector<EventProperty> properties;
  std::optional<std::string> fingerprint;
  std::optional<ExceptionFrame> frame;
  std::string kind;
  std::optional<std::string> level;
  bool handled = false;
};

// The finished "$exception" payload for the report; none while the telemetry
// configuration is unset.
std::optional<nlohmann::ordered_json> build_exception_event(const ExceptionReport& report);

// Sends the report in the background (like `capture`); returns at once.
void capture_exception(ExceptionReport report);

// The report for a failed update of the given category ("network", ...).
ExceptionReport update_failed_report(std::string_view category);

}  // namespace vantrel
