/*
 * Holds the program's translated messages: each compiled-in JSON bundle is parsed once into a map
 * keyed by language code, and a current language is picked from the preferred-languages probe,
 * then LANG, then the default. The shared state is created lazily inside call_once, and
 * current_language, set_language and t touch it only while holding the lock that lock_i18n
 * returns.
 */
#include "localisation/i18n.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/console.h"
#include "platform/env.h"
#include "platform/system_probes.h"
#include "platform/text.h"

namespace vantrel {

namespace embedded {
extern const std::string_view bundle_en, bundle_es, bundle_fr, bundle_de, bundle_it, bundle_pt,
    bundle_ru, bundle_ja, bundle_ko, bundle_zh;
}  // namespace embedded

namespace {

std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t offset) {
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return {line, column};
}

std::string at_position(std::string what, std::string_view text, std::size_t offset) {
  auto [line, column] = line_and_column(text, offset);
  return what + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Turns nlohmann's "[json.exception.parse_error.101] parse error at line 1, column 2:
// syntax error while parsing value - invalid literal; last read: 'x'" into its
// description.
std::string parse_error_description(const nlohmann::json::parse_error& e) {
  std::string what = e.what();
  auto colon = what.find(": ");
  // Without a ": " the whole text is kept.
  if (colon != std::string::npos) what = what.substr(colon + 2);
  return what;
}

struct Global {
  std::once_flag once;
  std::mutex lock;
  std::optional<I18nState> state;
};

Global& global() {
  static Global g;
  return g;
}

// The pointer stays valid for the process's life, but callers use it only while the returned guard
// lives; an exception from init_i18n leaves the once-flag unset so the next caller tries again.
std::unique_lock<std::mutex> lock_i18n(I18nState*& state) {
  Global& g = global();
  std::call_once(g.once, [&g] { g.state.emplace(init_i18n(builtin_bundles())); });
  std::unique_lock<std::mutex> guard(g.lock);
  state = &*g.state;
  return guard;
}

}  // namespace

const std::vector<std::pair<std::string_view, std::string_view>>& builtin_bundles() {
  static const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {"en", embedded::bundle_en}, {"es", embedded::bundle_es}, {"fr", embedded::bundle_fr},
      {"de", embedded::bundle_de}, {"it", embedded::bundle_it}, {"pt", embedded::bundle_pt},
      {"ru", embedded::bundle_ru}, {"ja", embedded::bundle_ja}, {"ko", embedded::bundle_ko},
      {"zh", embedded::bundle_zh},
  };
  return table;
}

Result<std::map<std::string, std::string, std::less<>>> parse_string_map(std::string_view json) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(json.begin(), json.end());
  } catch (const nlohmann::json::parse_error& e) {
    // nlohmann's byte counts the characters read so far, so one less is the offending character's
    // offset, clamped at 0.
    return Error{at_position(parse_error_description(e), json, e.byte > 0 ? e.byte - 1 : 0)};
  }
  if (!doc.is_object()) {
    return Error{at_position("invalid type: expected a map of strings", json, 0)};
  }
  std::map<std::string, std::string, std::less<>> out;
  // nlohmann::json keeps objects in a sorted map, so the error names the first non-string key in
  // byte order, not in text order.
  for (auto& [key, value] : doc.items()) {
    if (!value.is_string()) {
      return Error{at_position("invalid type: expected a string for key \"" + key + "\"", json,
                               json.find("\"" + key + "\"") == std::string_view::npos
                                   ? 0
                                   : json.find("\"" + key + "\""))};
    }
    out[key] = value.get<std::string>();
  }
  return out;
}

std::optional<std::string> language_from_defaults_output(std::string_view output,
                                                         const I18nState& state) {
  // Output that is not valid UTF-8 selects nothing. Only lines whose trimmed text starts and ends
  // with a double quote count, and the tag's part before the first '-' must match a bundle code
  // exactly: a line `  "fr-CA"` gives "fr". The first matching line wins.
  if (!is_valid_utf8(output)) return std::nullopt;
  std::size_t pos = 0;
  while (pos < output.size()) {
    std::size_t nl = output.find('\n', pos);
    std::string_view line;
    if (nl == std::string_view::npos) {
      line = output.substr(pos);
      pos = output.size();
    } else {
      line = output.substr(pos, nl - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = nl + 1;
    }
    std::string_view trimmed = trim_unicode_whitespace(line);
    if (trimmed.size() < 2 || trimmed.front() != '"' || trimmed.back() != '"') continue;
    std::string_view tag = trimmed.substr(1, trimmed.size() - 2);
    std::string_view code = tag.substr(0, tag.find('-'));
    if (state.bundles.contains(code)) return std::string(code);
  }
  return std::nullopt;
}

I18nState init_i18n(const std::vector<std::pair<std::string_view, std::string_view>>& bundles) {
  I18nState state;
  for (const auto& [code, text] : bundles) {
    auto parsed = parse_string_map(text);
    if (!parsed) {
      print_stderr("⚠️ Failed to parse i18n bundle '" + std::string(code) +
                   "': " + parsed.error());
      continue;
    }
    state.bundles[std::string(code)] = LanguageBundle{std::string(code), std::move(*parsed)};
  }

  if (Result<std::string> out = preferred_languages_output()) {
    if (auto code = language_from_defaults_output(*out, state)) {
      state.current = *code;
      return state;
    }
  }
  if (auto lang = env_var("LANG")) {
    std::string_view value = *lang;
    // "pt_BR.UTF-8" gives "pt", while "C" or "de.UTF-8" stay whole and match no bundle.
    std::string_view code = value.substr(0, value.find('_'));
    if (state.bundles.contains(code)) {
      state.current = std::string(code);
      return state;
    }
  }
  // Used even when the default bundle failed to parse; translate then answers with the key itself.
  state.current = state.default_code;
  return state;
}

std::string current_language() {
  I18nState* state = nullptr;
  auto guard = lock_i18n(state);
  return state->current;
}

void set_language(std::string_view code) {
  I18nState* state = nullptr;
  auto guard = lock_i18n(state);
  state->current = state->bundles.contains(code) ? std::string(code) : state->default_code;
}

std::string translate(const I18nState& state, std::string_view key) {
  if (state.bundles.empty()) return std::string(key);
  for (const std::string* code : {&state.current, &state.default_code}) {
    auto bundle = state.bundles.find(*code);
    if (bundle == state.bundles.end()) continue;
    auto text = bundle->second.messages.find(key);
    if (text != bundle->second.messages.end()) return text->second;
  }
  return std::string(key);
}

std::string t(std::string_view key) {
  I18nState* state = nullptr;
  auto guard = lock_i18n(state);
  return translate(*state, key);
}

}  // namespace vantrel
