/*
 * Checks the tray menu the application builds and the functions that later change it in place.
 * build_tray_menu returns a ten-entry list of items, separators and one language submenu, titled
 * in whatever language set_language last chose. retranslate_tray_menu, sync_autostart_check and
 * sync_language_checks then act through a fake shell's handle. The fake tray records every change
 * in order, so a test can check both the resulting titles and check marks and which items were
 * written. The current language is process-wide state, so TearDown puts English back after each
 * test.
 */
#include "app/tray_menu.h"

#include <gtest/gtest.h>

#include "app/autostart.h"
#include "localisation/i18n.h"
#include "platform/fake/fake_shell.h"

namespace vantrel {
namespace {

// The titles one language should produce, plus the code passed to set_language; kill_all to quit
// are compared at build and after retranslation, version only after retranslation.
struct Expected {
  const char* code;
  const char* kill_all;
  const char* auto_start;
  const char* check_updates;
  const char* language;
  const char* send_feedback;
  const char* quit;
  const char* version;
};

const Expected kEnglish{"en",
                        "💀 Kill All Apps",
                        "Launch at Login",
                        "Check for Updates…",
                        "Language",
                        "Send Feedback…",
                        "Quit",
                        "Version: v0.4.19"};
const Expected kGerman{"de",
                       "💀 Alle Apps Beenden",
                       "Beim Anmelden starten",
                       "Nach Updates Suchen…",
                       "Sprache",
                       "Feedback senden…",
                       "Beenden",
                       "Version: v0.4.19"};
const Expected kJapanese{"ja",
                         "💀 すべてのアプリを終了",
                         "ログイン時に起動",
                         "更新を確認…",
                         "言語",
                         "フィードバックを送る…",
                         "終了",
                         "バージョン: v0.4.19"};

// Without TearDown, a test that ends in German or Japanese would leave its language set for the
// next test's build_tray_menu.
class TrayMenuTest : public ::testing::Test {
 protected:
  void TearDown() override { set_language("en"); }
};

// Expected positions: separators at 1, 6 and 8, the submenu at 4, items everywhere else.
TEST_F(TrayMenuTest, LayoutHasTheTenEntriesInOrder) {
  set_language("en");
  Menu menu = build_tray_menu();
  ASSERT_EQ(menu.size(), 10u);
  const std::vector<std::string> kinds_and_ids = {
      "item:kill_all",      "separator", "item:auto_start",   "item:check_updates", "submenu",
      "item:send_feedback", "separator", "item:version_info", "separator",          "item:quit"};
  for (std::size_t i = 0; i < menu.size(); ++i) {
    std::string got;
    if (const auto* item = std::get_if<MenuItem>(&menu[i])) {
      got = "item:" + item->id;
      EXPECT_FALSE(item->checked) << item->id;
      // version_info is the only disabled item, a label rather than an action; every item starts
      // unchecked.
      EXPECT_EQ(item->enabled, item->id != "version_info") << item->id;
    } else if (std::holds_alternative<MenuSeparator>(menu[i])) {
      got = "separator";
    } else {
      got = "submenu";
    }
    EXPECT_EQ(got, kinds_and_ids[i]) << "position " << i;
  }
  // At build the version title is a placeholder, the same in every language (see the test below);
  // the real version only appears after retranslation.
  EXPECT_EQ(std::get<MenuItem>(menu[7]).title, "Version: Loading...");
}

// Each language entry is titled in its own language, so the ten ids and titles are identical
// whichever of the three UI languages built the menu; check marks are left to
// sync_language_checks.
TEST_F(TrayMenuTest, LanguageSubmenuHoldsNativeNamesWhateverTheLanguage) {
  for (const char* code : {"en", "ja", "ru"}) {
    set_language(code);
    const Menu menu = build_tray_menu();
    const auto& sub = std::get<Submenu>(menu[4]);
    ASSERT_EQ(sub.items.size(), 10u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"lang_en", "English"},  {"lang_de", "Deutsch"},   {"lang_es", "Español"},
        {"lang_fr", "Français"}, {"lang_it", "Italiano"},  {"lang_ja", "日本語"},
        {"lang_ko", "한국어"},   {"lang_pt", "Português"}, {"lang_ru", "Русский"},
        {"lang_zh", "中文"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(sub.items[i].id, expected[i].first) << code;
      EXPECT_EQ(sub.items[i].title, expected[i].second) << code;
      EXPECT_TRUE(sub.items[i].enabled);
      EXPECT_FALSE(sub.items[i].checked);
    }
  }
}

// Titles are taken from the language current at build time, while index 7 keeps the untranslated
// placeholder.
TEST_F(TrayMenuTest, TitlesAtBuildComeFromTheCurrentLanguage) {
  for (const Expected& e : {kEnglish, kGerman, kJapanese}) {
    set_language(e.code);
    Menu menu = build_tray_menu();
    EXPECT_EQ(std::get<MenuItem>(menu[0]).title, e.kill_all) << e.code;
    EXPECT_EQ(std::get<MenuItem>(menu[2]).title, e.auto_start) << e.code;
    EXPECT_EQ(std::get<MenuItem>(menu[3]).title, e.check_updates) << e.code;
    EXPECT_EQ(std::get<Submenu>(menu[4]).title, e.language) << e.code;
    EXPECT_EQ(std::get<MenuItem>(menu[5]).title, e.send_feedback) << e.code;
    EXPECT_EQ(std::get<MenuItem>(menu[7]).title, "Version: Loading...") << e.code;
    EXPECT_EQ(std::get<MenuItem>(menu[9]).title, e.quit) << e.code;
  }
}

// retranslate_tray_menu rewrites exactly six titles, in a fixed order, and nothing else. The
// submenu keeps the French title it was built with, the language entries keep their own names, and
// version_info stays disabled. Its title changes from the placeholder to the version text in the
// new language.
TEST_F(TrayMenuTest, RetranslationRetitlesSixItemsAndLeavesTheSubmenuAlone) {
  for (const Expected& e : {kGerman, kJapanese, kEnglish}) {
    set_language("fr");  // the menu is built in one language ...
    auto shell = fake::make_fake_shell(build_tray_menu());
    set_language(e.code);  // ... and a different one is chosen later
    retranslate_tray_menu(shell.handle);

    EXPECT_EQ(shell.tray->title("kill_all"), e.kill_all);
    EXPECT_EQ(shell.tray->title("check_updates"), e.check_updates);
    EXPECT_EQ(shell.tray->title("quit"), e.quit);
    EXPECT_EQ(shell.tray->title("auto_start"), e.auto_start);
    EXPECT_EQ(shell.tray->title("send_feedback"), e.send_feedback);
    EXPECT_EQ(shell.tray->title("version_info"), e.version);

    std::vector<std::string> order;
    // Every recorded change since make_fake_shell comes from retranslation, and each must set a
    // title; none may only set a check.
    for (const auto& change : shell.tray->changes()) {
      EXPECT_TRUE(change.title.has_value());
      order.push_back(change.id);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"kill_all", "check_updates", "quit", "auto_start",
                                               "send_feedback", "version_info"}));
    EXPECT_EQ(shell.tray->submenu_titles(), std::vector<std::string>{"Langue"});
    EXPECT_EQ(shell.tray->title("lang_ja"), "日本語");
    EXPECT_FALSE(shell.tray->item("version_info").enabled);
  }
}

// Worked example: a context version of "1.2.3-beta.1" becomes "Version: v1.2.3-beta.1", so the
// title adds a "v" in front of the configured version.
TEST_F(TrayMenuTest, VersionTitleUsesTheConfiguredVersion) {
  AppContext context;
  context.version = "1.2.3-beta.1";
  auto shell = fake::make_fake_shell(build_tray_menu(), context);
  retranslate_tray_menu(shell.handle);
  EXPECT_EQ(shell.tray->title("version_info"), "Version: v1.2.3-beta.1");
}

// A manager whose is_enabled always returns the answer it was built with; enable and disable
// succeed and change nothing, since sync only asks.
class ScriptedAutostart : public AutostartManager {
 public:
  explicit ScriptedAutostart(Result<bool> answer) : answer_(std::move(answer)) {}
  Result<bool> is_enabled() const override { return answer_; }
  Result<void> enable() override { return ok_result(); }
  Result<void> disable() override { return ok_result(); }

 private:
  Result<bool> answer_;
};

// Only a true answer checks the item: false, an error and a missing manager all give unchecked.
// Exactly one change is recorded in every case, so the check is written even when it is off.
TEST_F(TrayMenuTest, AutostartCheckFollowsTheManagerAndTreatsFailureAsOff) {
  struct Case {
    const char* name;
    std::optional<Result<bool>> answer;  // none: no manager registered
    bool expected;
  };
  const std::vector<Case> cases = {
      {"enabled", Result<bool>(true), true},
      {"disabled", Result<bool>(false), false},
      {"question failed", Result<bool>(Error{"permission denied"}), false},
      {"no manager", std::nullopt, false},
  };
  for (const Case& c : cases) {
    auto shell = fake::make_fake_shell(build_tray_menu());
    // The "no manager" case registers nothing, so sync_autostart_check must cope with an absent
    // AutostartManager.
    if (c.answer)
      shell.handle.manage<AutostartManager>(std::make_shared<ScriptedAutostart>(*c.answer));
    sync_autostart_check(shell.handle);
    EXPECT_EQ(shell.tray->checked("auto_start"), std::optional<bool>(c.expected)) << c.name;
    EXPECT_EQ(shell.tray->changes().size(), 1u) << c.name;
  }
}

// For each language in the table, sync writes all ten language items, in table order, checking
// only the current one, and leaves auto_start untouched (nullopt: never written).
TEST_F(TrayMenuTest, LanguageChecksMarkExactlyTheCurrentLanguage) {
  for (const auto& entry : LANGUAGE_MENU_ENTRIES) {
    set_language(entry.code);
    auto shell = fake::make_fake_shell(build_tray_menu());
    sync_language_checks(shell.handle);
    std::vector<std::string> touched;
    for (const auto& change : shell.tray->changes()) touched.push_back(change.id);
    // Ten changes, one per language entry, unchecked ones included; writing every entry is what
    // clears a mark left on the previous language.
    EXPECT_EQ(touched.size(), 10u);
    for (std::size_t i = 0; i < LANGUAGE_MENU_ENTRIES.size(); ++i) {
      const std::string id = "lang_" + std::string(LANGUAGE_MENU_ENTRIES[i].code);
      EXPECT_EQ(touched[i], id);
      EXPECT_EQ(shell.tray->checked(id),
                std::optional<bool>(LANGUAGE_MENU_ENTRIES[i].code == entry.code))
          << "current " << entry.code << ", item " << id;
    }
    EXPECT_EQ(shell.tray->checked("auto_start"), std::nullopt);
  }
}

// After syncing for "en" and then "ja", one mark remains and lang_en is explicitly false, because
// the second sync rewrote every entry.
TEST_F(TrayMenuTest, MovingTheLanguageMovesTheSingleCheckMark) {
  set_language("en");
  auto shell = fake::make_fake_shell(build_tray_menu());
  sync_language_checks(shell.handle);
  set_language("ja");
  sync_language_checks(shell.handle);
  int checked = 0;
  for (const auto& entry : LANGUAGE_MENU_ENTRIES) {
    if (shell.tray->checked("lang_" + std::string(entry.code)).value_or(false)) ++checked;
  }
  EXPECT_EQ(checked, 1);
  EXPECT_EQ(shell.tray->checked("lang_ja"), std::optional<bool>(true));
  EXPECT_EQ(shell.tray->checked("lang_en"), std::optional<bool>(false));
}

// Looking up an unknown id aborts with a message naming it. "Quit" is the quit item's title, not
// its id, so lookup matches ids only.
TEST_F(TrayMenuTest, UnknownItemIdIsFatal) {
  auto shell = fake::make_fake_shell(build_tray_menu());
  EXPECT_DEATH(shell.handle.tray_get_item("lang_xx"), "no menu item with the id \"lang_xx\"");
  EXPECT_DEATH(shell.handle.tray_get_item("Quit"), "Quit");
}

}  // namespace
}  // namespace vantrel
