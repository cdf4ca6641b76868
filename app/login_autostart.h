#pragma once
// Start at login as the program keeps it: the LaunchAgent property list, whose presence
// is the state the menu and setup see, and beside it the desktop session's own record
// (platform/session_autostart.h), which is what actually starts the program at login
// where the session does not read property lists. The record follows the property list:
// it is changed first, and put back when the property list cannot follow, so that a
// half-done change leaves both as they were.
#include <memory>
#include <utility>

#include "app/autostart.h"
#include "app/launch_agent.h"
#include "platform/session_autostart.h"

namespace vantrel {

class LoginAutostart : public AutostartManager {
 public:
  LoginAutostart(LaunchAgentAutostart agent, std::shared_ptr<SessionAutostart> session)
      : agent_(std::move(agent)), session_(std::move(session)) {}

  // The property list's answer alone.
  Result<bool> is_enabled() const override;
  // The app path checks, then the session record, then the property list; when the
  // property list fails the record is removed again. The error is the first failure's.
  Result<void> enable() override;
  // The session record is removed, then the property list; when the property list
  // stays the record is written again. The error is the first failure's.
  Result<void> disable() override;

  // Brings the session record in line with the property list: written when the list
  // is there and the record is not (a list left by a build that wrote no record),
  // removed when the record is there without the list (a change cut short). A failure
  // is returned and changes nothing else.
  Result<void> align_session_record();

  const LaunchAgentAutostart& agent() const { return agent_; }

 private:
  LaunchAgentAutostart agent_;
  std::shared_ptr<SessionAutostart> session_;
};

}  // namespace vantrel
