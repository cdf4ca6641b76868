#pragma once
// Unicode lower-casing for matching error texts against lower-case needles.
#include <string>
#include <string_view>

namespace vantrel {

// The full Unicode lower-case mapping of `text`, independent of the process locale
// (a Turkish locale does not turn "I" into a dotless i). Invalid UTF-8 is first
// replaced by U+FFFD. The result may differ in length from the input.
std::string unicode_lowercase(std::string_view text);

}  // namespace vantrel
