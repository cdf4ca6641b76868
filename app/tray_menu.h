#pragma once
// The status item's one menu: its entries in order, the language submenu, and the
// routines that later retitle items and move check marks.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.h"
#include "platform/shell_app.h"

namespace vantrel {

enum class TrayEntryKind { Item, DisabledItem, Separator, LanguageSubmenu };

// One entry of the menu as built at start-up. Items are titled through `t` of
// `title_key`, except the version item, which reads `fixed_title` until setup
// retitles it.
struct TrayMenuEntry {
  TrayEntryKind kind;
  std::string_view id;
  std::string_view title_key;
  std::string_view fixed_title;
};

inline constexpr std::array<TrayMenuEntry, 10> TRAY_MENU_LAYOUT = {{
    {TrayEntryKind::Item, "kill_all", "kill_all_apps", ""},
    {TrayEntryKind::Separator, "", "", ""},
    {TrayEntryKind::Item, "auto_start", "launch_at_login", ""},
    {TrayEntryKind::Item, "check_updates", "check_for_updates", ""},
    {TrayEntryKind::LanguageSubmenu, "", "language", ""},
    {TrayEntryKind::Item, "send_feedback", "send_feedback", ""},
    {TrayEntryKind::Separator, "", "", ""},
    {TrayEntryKind::DisabledItem, "version_info", "", "Version: Loading..."},
    {TrayEntryKind::Separator, "", "", ""},
    {TrayEntryKind::Item, "quit", "quit", ""},
}};

struct LanguageMenuEntry {
  std::string_view code;
  std::string_view native_name;
};

// The submenu's order; the codes are also the only accepted contents of the
// "language" file. Each item's id is "lang_" + code; its title never changes.
inline constexpr std::array<LanguageMenuEntry, 10> LANGUAGE_MENU_ENTRIES = {{
    {"en", "English"},
    {"de", "Deutsch"},
    {"es", "Español"},
    {"fr", "Français"},
    {"it", "Italiano"},
    {"ja", "日本語"},
    {"ko", "한국어"},
    {"pt", "Português"},
    {"ru", "Русский"},
    {"zh", "中文"},
}};

// The menu with titles in the current language.
Menu build_tray_menu();

// Re-sets the titles of the six items in the current language; the submenu and the
// language items keep theirs.
void retranslate_tray_menu(const ShellHandle& app);

// The version item's title: the translated label, ": v" and the version.
std::string version_title(const ShellHandle& app);

// The "auto_start" check mark follows the start-at-login state; a failed question,
// or no manager at all, counts as off.
void sync_autostart_check(const ShellHandle& app);

// Checks the current language's item and unchecks the other nine.
void sync_language_checks(const ShellHandle& app);

}  // namespace vantrel
