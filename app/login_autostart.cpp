/*
 * Pairs the property list with the session record: each change touches the record first, then the
 * list, and undoes the record when the list fails, ignoring the undo's own failure.
 */
#include "app/login_autostart.h"

namespace vantrel {

Result<bool> LoginAutostart::is_enabled() const { return agent_.is_enabled(); }

Result<void> LoginAutostart::enable() {
  // Checked here as well as in agent_.enable, so a bad path installs no session record.
  if (auto checked = agent_.check_app_path(); !checked) return checked;
  if (auto installed = session_->install(agent_.app_path()); !installed) return installed;
  Result<void> written = agent_.enable();
  if (!written) (void)session_->remove();
  return written;
}

Result<void> LoginAutostart::disable() {
  if (auto removed = session_->remove(); !removed) return removed;
  Result<void> gone = agent_.disable();
  if (!gone) (void)session_->install(agent_.app_path());
  return gone;
}

Result<void> LoginAutostart::align_session_record() {
  const bool on = autostart_on(*this);
  if (on == session_->present()) return {};
  return on ? session_->install(agent_.app_path()) : session_->remove();
}

}  // namespace vantrel
