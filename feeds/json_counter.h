#pragma once
// Issued counters as they appear in JSON.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

namespace vantrel {

// The counter when `value` is a JSON integer from 0 to 2^64 - 1 written without
// fraction or exponent. The parser keeps exactly those as unsigned integers: "-1"
// becomes a signed integer, "1.0", "1e3" and anything beyond 2^64 - 1 become
// floating-point numbers, all of which `get<std::uint64_t>()` would silently convert.
inline std::optional<std::uint64_t> json_issued_counter(const nlohmann::ordered_json* value) {
  if (value == nullptr || !value->is_number_unsigned()) {
    return std::nullopt;
  }
  return value->get<std::uint64_t>();
}

// The member `key` of `object`, or null when `object` is not an object or lacks it.
inline const nlohmann::ordered_json* json_member(const nlohmann::ordered_json& object,
                                                 const char* key) {
  if (!object.is_object()) {
    return nullptr;
  }
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace vantrel
