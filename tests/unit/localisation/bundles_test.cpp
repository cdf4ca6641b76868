// The compiled-in bundles: one set of keys in one order, the same placeholders,
// the product name and the addresses where the English text has them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "localisation/i18n.h"

namespace vantrel {
namespace {

using Ordered = nlohmann::ordered_json;

// ordered_json keeps members in document order, so the list can be compared position by position
// against English.
std::vector<std::string> keys_of(const Ordered& doc) {
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  return keys;
}

// A multiset keeps repeats, so "{count} of {count}" must match a text that also uses {count}
// twice. Only lower-case letters and underscores inside braces count as a placeholder.
std::multiset<std::string> placeholders(const std::string& text) {
  static const std::regex re(R"(\{[a-z_]+\})");
  std::multiset<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it) {
    found.insert(it->str());
  }
  return found;
}

// The order of the codes is checked, not only the set of codes.
TEST(Bundles, TenBundlesInTableOrder) {
  std::vector<std::string> codes;
  for (auto& [code, text] : builtin_bundles()) codes.emplace_back(code);
  EXPECT_EQ(codes,
            (std::vector<std::string>{"en", "es", "fr", "de", "it", "pt", "ru", "ja", "ko", "zh"}));
}

TEST(Bundles, SameKeysPlaceholdersNameAndAddressesAsEnglish) {
  // English is taken from the first table entry, so "en" must stay first.
  const Ordered en = Ordered::parse(builtin_bundles().front().second);
  const std::vector<std::string> en_keys = keys_of(en);
  ASSERT_EQ(en_keys.size(), 48u);
  EXPECT_EQ(en_keys.front(), "kill_all_apps");
  EXPECT_EQ(en_keys.back(), "updates_unavailable_note");

  // The check runs both ways: these keys must contain the product name, and every other key must
  // not.
  const std::set<std::string> with_name = {
      "first_run_menubar", "first_run_tray", "tray_init_no_sni_host", "already_running",
      "webview2_missing",  "ask_recommend",  "update_stranded_note",  "updates_unavailable_note"};
  const std::set<std::string> with_domain = {"update_stranded_note", "updates_unavailable",
                                             "updates_unavailable_note"};

  for (auto& [code, text] : builtin_bundles()) {
    SCOPED_TRACE(std::string(code));
    const Ordered doc = Ordered::parse(text);
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(keys_of(doc), en_keys);
    for (const auto& key : en_keys) {
      SCOPED_TRACE(key);
      ASSERT_TRUE(doc[key].is_string());
      const std::string value = doc[key].get<std::string>();
      EXPECT_EQ(placeholders(value), placeholders(en[key].get<std::string>()));
      EXPECT_EQ(value.find("Vantrel") != std::string::npos, with_name.contains(key));
      EXPECT_EQ(value.find("vantrel.app") != std::string::npos, with_domain.contains(key));
      const bool has_link = value.find("https://") != std::string::npos;
      // Only webview2_missing may carry an https link, in every language.
      EXPECT_EQ(has_link, key == "webview2_missing");
    }
  }
}

TEST(Bundles, StoredOneMemberPerLine) {
  for (auto& [code, text] : builtin_bundles()) {
    SCOPED_TRACE(std::string(code));
    const Ordered doc = Ordered::parse(text);
    // Each stored text must equal its own two-space dump plus a final line feed. Any other
    // indentation, spacing or member layout fails.
    EXPECT_EQ(std::string(text), doc.dump(2) + "\n");
  }
}

}  // namespace
}  // namespace vantrel
