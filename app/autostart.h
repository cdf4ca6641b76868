#pragma once
// Start at login as the menu and setup see it: a manager kept in the shell's managed
// state (registered by the "autostart" plugin while the application is built) that
// answers whether start at login is on and turns it on or off.
#include "platform/result.h"

namespace vantrel {

class AutostartManager {
 public:
  virtual ~AutostartManager() = default;
  // Whether start at login is on, or the error that kept the question from an answer.
  virtual Result<bool> is_enabled() const = 0;
  virtual Result<void> enable() = 0;
  virtual Result<void> disable() = 0;
};

inline Result<bool> autostart_is_enabled(const AutostartManager& manager) {
  return manager.is_enabled();
}
inline Result<void> autostart_enable(AutostartManager& manager) { return manager.enable(); }
// The answer as the menu and setup act on it: a failed question counts as off.
inline bool autostart_on(const AutostartManager& manager) {
  Result<bool> answer = manager.is_enabled();
  return answer.ok() && answer.value();
}
inline Result<void> autostart_disable(AutostartManager& manager) { return manager.disable(); }

}  // namespace vantrel
