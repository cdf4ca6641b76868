#pragma once
// The process-wide language state: the ten compiled-in message bundles, the current
// language and lookups with fall-backs. Built once, on first use, behind one lock;
// safe to call from any thread.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace vantrel {

// The current two-letter language code.
std::string current_language();

// Makes `code` current when a bundle has exactly that code, else English.
void set_language(std::string_view code);

// The key's text in the current language, else in English, else the key itself.
// Placeholders ("{count}", "{url}", "{version}") are left to the caller.
std::string t(std::string_view key);

// ---- Pieces of the above, exposed for tests ----

struct LanguageBundle {
  std::string code;
  std::map<std::string, std::string, std::less<>> messages;
};

struct I18nState {
  std::string current = "en";
  std::string default_code = "en";
  std::map<std::string, LanguageBundle, std::less<>> bundles;
};

// What `t` answers for `key` in `state`: the text in the current language, else in the
// default one, else the key itself (also when there are no bundles at all).
std::string translate(const I18nState& state, std::string_view key);

// The compiled-in bundles, as (code, JSON text), in table order.
const std::vector<std::pair<std::string_view, std::string_view>>& builtin_bundles();

// Parses a JSON object whose values are all strings. A repeated key keeps its last
// value. The error text reads "{what} at line {L} column {C}".
Result<std::map<std::string, std::string, std::less<>>> parse_string_map(std::string_view json);

// Builds a state from the given bundles: bundles that fail to parse are reported on
// standard error and left out; then the language is detected from the system's
// preferred languages (platform/system_probes.h; none on Linux), then LANG, then
// English.
I18nState init_i18n(const std::vector<std::pair<std::string_view, std::string_view>>& bundles);

// Step of the detection: the code that `defaults` output selects, if any.
std::optional<std::string> language_from_defaults_output(std::string_view output,
                                                         const I18nState& state);

}  // namespace vantrel
