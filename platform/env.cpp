/*
 * Reads environment variables, as raw bytes or only when they are valid UTF-8.
 */
#include "platform/env.h"

#include <cstdlib>

#include "platform/text.h"

namespace vantrel {

std::optional<std::string> env_var_os(std::string_view name) {
  // getenv needs a NUL-terminated name, hence the copy.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> env_var(std::string_view name) {
  auto value = env_var_os(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace vantrel
