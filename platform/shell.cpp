/*
 * Implements the ShellHandle and TrayItem calls that reach a backend. Each one skips quietly when
 * the tray or notifier is absent, apart from tray_get_item, which panics.
 */
#include "platform/shell.h"

#include "platform/fatal.h"

namespace vantrel {

TrayItem ShellHandle::tray_get_item(std::string_view id) const {
  if (!s_->tray || !s_->tray->has_item(id)) {
    panic("no menu item with the id \"" + std::string(id) + "\"");
  }
  // The item holds its own services pointer, so it stays usable after the handle is gone.
  return TrayItem(s_, std::string(id));
}

void ShellHandle::show_notification(const std::string& title, const std::string& body) const {
  if (s_->notifier) s_->notifier->notify(s_->context.bundle_identifier, title, body);
}

void TrayItem::set_title(std::string title) const {
  if (s_->tray) s_->tray->set_title(id_, std::move(title));
}

void TrayItem::set_selected(bool selected) const {
  if (s_->tray) s_->tray->set_selected(id_, selected);
}

}  // namespace vantrel
