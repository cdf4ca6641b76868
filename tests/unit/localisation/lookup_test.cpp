// Lookups over states built here: the fall-backs that the compiled-in bundles, which
// all hold every key, can never show.
#include <gtest/gtest.h>

#include "localisation/i18n.h"

namespace vantrel {
namespace {

// Builds a bundle from a code and its key-to-text map.
LanguageBundle bundle(std::string code, std::map<std::string, std::string, std::less<>> messages) {
  return LanguageBundle{std::move(code), std::move(messages)};
}

// Bundles are filed under their own code. Nothing here sets default_code, so the rows depend on
// its default value.
I18nState state_with(std::string current, std::vector<LanguageBundle> bundles) {
  I18nState state;
  state.current = std::move(current);
  for (LanguageBundle& b : bundles) state.bundles[b.code] = std::move(b);
  return state;
}

// The lookup order is the current code's bundle, then the English bundle, then the key itself.
TEST(Translate, FallsBackToTheDefaultLanguageThenToTheKey) {
  const I18nState full = state_with("de", {bundle("en", {{"quit", "Quit"}, {"about", "About"}}),
                                           bundle("de", {{"quit", "Beenden"}})});
  const I18nState no_en = state_with("de", {bundle("de", {{"quit", "Beenden"}})});
  const I18nState current_missing = state_with("fr", {bundle("en", {{"quit", "Quit"}})});
  const I18nState empty = state_with("en", {});

  struct Row {
    const char* what;
    // Rows hold references, so the states above must outlive the loop.
    const I18nState& state;
    const char* key;
    const char* text;
  };
  const Row rows[] = {
      {"in the current language", full, "quit", "Beenden"},
      {"missing in German: English", full, "about", "About"},
      {"in no bundle: the key", full, "no_such_key", "no_such_key"},
      {"no English bundle: the key", no_en, "about", "about"},
      {"no English bundle, key present", no_en, "quit", "Beenden"},
      {"no bundle for the current code: English", current_missing, "quit", "Quit"},
      {"no bundles at all: the key", empty, "quit", "quit"},
  };
  // A failing row is reported by its description rather than by the key alone.
  for (const Row& row : rows) EXPECT_EQ(translate(row.state, row.key), row.text) << row.what;
}

}  // namespace
}  // namespace vantrel
