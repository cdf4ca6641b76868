#pragma once
// One property of a telemetry event. Keys are the program's own lower-case
// snake_case names, or the analytics service's names beginning with "$".
#include <nlohmann/json.hpp>
#include <string>

namespace vantrel {

struct EventProperty {
  std::string key;
  nlohmann::ordered_json value;
};

}  // namespace vantrel
