/*
 * Builds the status menu from TRAY_MENU_LAYOUT and later updates its items in place by id.
 * retranslate_tray_menu retitles six fixed ids; language items keep their native names; check
 * marks are set separately by the two sync functions.
 */
#include "app/tray_menu.h"

#include <string>

#include "app/autostart.h"
#include "localisation/i18n.h"

namespace vantrel {

Menu build_tray_menu() {
  Menu menu;
  for (const TrayMenuEntry& entry : TRAY_MENU_LAYOUT) {
    switch (entry.kind) {
      case TrayEntryKind::Item:
        menu.emplace_back(menu_item_new(std::string(entry.id), t(entry.title_key)));
        break;
      // fixed_title is not passed through t, so it reads the same in every language.
      case TrayEntryKind::DisabledItem: {
        MenuItem item = menu_item_new(std::string(entry.id), std::string(entry.fixed_title));
        item.enabled = false;
        menu.emplace_back(std::move(item));
        break;
      }
      case TrayEntryKind::Separator:
        menu.emplace_back(MenuSeparator{});
        break;
      case TrayEntryKind::LanguageSubmenu: {
        Submenu languages{t(entry.title_key), {}};
        for (const LanguageMenuEntry& language : LANGUAGE_MENU_ENTRIES) {
          // "lang_" plus the code: the form handle_tray_event strips and sync_language_checks
          // rebuilds.
          languages.items.push_back(menu_item_new("lang_" + std::string(language.code),
                                                  std::string(language.native_name)));
        }
        menu.emplace_back(std::move(languages));
        break;
      }
    }
  }
  return menu;
}

void retranslate_tray_menu(const ShellHandle& app) {
  app.tray_get_item("kill_all").set_title(t("kill_all_apps"));
  app.tray_get_item("check_updates").set_title(t("check_for_updates"));
  app.tray_get_item("quit").set_title(t("quit"));
  app.tray_get_item("auto_start").set_title(t("launch_at_login"));
  app.tray_get_item("send_feedback").set_title(t("send_feedback"));
  app.tray_get_item("version_info").set_title(version_title(app));
}

// For example, version "1.2.0" gives the translated "version" followed by ": v1.2.0".
std::string version_title(const ShellHandle& app) {
  return t("version") + ": v" + app.config().version;
}

void sync_autostart_check(const ShellHandle& app) {
  auto manager = app.try_state<AutostartManager>();
  // Unchecked when no AutostartManager is registered.
  app.tray_get_item("auto_start").set_selected(manager && autostart_on(*manager));
}

void sync_language_checks(const ShellHandle& app) {
  const std::string lang = current_language();
  for (const LanguageMenuEntry& language : LANGUAGE_MENU_ENTRIES) {
    // Exactly one item is checked when current_language matches a menu code; none otherwise.
    app.tray_get_item("lang_" + std::string(language.code)).set_selected(language.code == lang);
  }
}

}  // namespace vantrel
