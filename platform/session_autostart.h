#pragma once
// The desktop session's own start-at-login record for the program. Sessions differ in
// what they read at login; the record kept here is the one the running desktop honours,
// written beside whatever the program itself treats as the start-at-login state.
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace vantrel {

class SessionAutostart {
 public:
  virtual ~SessionAutostart() = default;
  // Whether the record is there (its metadata can be read).
  virtual bool present() const = 0;
  // Writes the record that starts `executable` at login, replacing an earlier one
  // atomically. Errors: the system's text of the failed file or directory operation
  // ("Not a directory"), and "Invalid argument" for a path the record cannot express.
  virtual Result<void> install(std::string_view executable) = 0;
  // Removes the record; when there is none, a success without change.
  virtual Result<void> remove() = 0;
};

// The record of this platform's desktop sessions for the program named `app_name`
// with the given bundle identifier (Linux: an XDG autostart entry).
std::shared_ptr<SessionAutostart> make_session_autostart(std::string app_name,
                                                         std::string bundle_identifier);

}  // namespace vantrel
