#pragma once
// The process environment.
#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

// The variable's value when it is set and valid UTF-8; none otherwise.
std::optional<std::string> env_var(std::string_view name);
// The variable's raw bytes when it is set (also when empty or not UTF-8).
std::optional<std::string> env_var_os(std::string_view name);

}  // namespace vantrel
