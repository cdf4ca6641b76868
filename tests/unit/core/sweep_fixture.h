/*
 * Gives sweep tests one set of fakes and helpers. FakeShell puts a fake workspace and a
 * RecordingNotifier into a single ShellServices, so the handle given to the code under test and
 * the test's own pointers reach the same objects. RecordingNotifier appends each notify call under
 * its mutex and hands out copies, so a test can read it while sweeps on other threads still
 * notify. The SIGTERM helpers poll /proc until a child has set up its handling, so a test sends
 * nothing before the child is ready.
 */
#pragma once
// A shell over fakes for sweep tests: a scripted workspace and a notifier that
// records what it was asked to show.
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/fake/fake_workspace.h"
#include "platform/shell.h"

namespace vantrel::testing {

struct ShownNotification {
  std::string app_name;
  std::string title;
  std::string body;
};

class RecordingNotifier : public Notifier {
 public:
  void notify(const std::string& app_name, const std::string& title,
              const std::string& body) override {
    std::lock_guard<std::mutex> lock(mutex_);
    shown_.push_back({app_name, title, body});
  }
  std::vector<ShownNotification> shown() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return shown_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ShownNotification> shown_;
};

struct FakeShell {
  std::shared_ptr<fake::FakeWorkspace> workspace = std::make_shared<fake::FakeWorkspace>();
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
  // This runs after workspace and notifier are set, because members initialise in declaration
  // order; declared above them, it would store empty pointers.
  std::shared_ptr<ShellServices> services = [this] {
    auto s = std::make_shared<ShellServices>();
    s->workspace = workspace;
    s->notifier = notifier;
    return s;
  }();
  ShellHandle handle() const { return ShellHandle(services); }
};

inline RunningApplication app(std::int32_t pid, std::optional<std::string> bundle_id,
                              std::optional<std::string> name,
                              ActivationPolicy policy = ActivationPolicy::Regular) {
  RunningApplication a;
  a.activation_policy = policy;
  a.pid = pid;
  a.bundle_identifier = std::move(bundle_id);
  a.localized_name = std::move(name);
  return a;
}

// Whether SIGTERM is in the process's mask on the given line of its status
// ("SigIgn:" ignored, "SigCgt:" caught); a shell that traps it needs a moment.
inline bool sigterm_in_mask(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) {
      unsigned long long mask = std::stoull(line.substr(field.size()), nullptr, 16);
      // The mask is hex with bit n-1 for signal n, so SIGTERM (15) is bit 14: a line
      // "SigCgt:\t0000000000004000" gives true.
      return (mask & (1ULL << (15 - 1))) != 0;
    }
  }
  return false;
}

inline bool wait_until_sigterm_in_mask(pid_t pid, std::string_view field) {
  // Makes 400 checks 5 ms apart, about two seconds, before giving up with false.
  for (int i = 0; i < 400; ++i) {
    if (sigterm_in_mask(pid, field)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

inline bool wait_until_ignores_sigterm(pid_t pid) {
  return wait_until_sigterm_in_mask(pid, "SigIgn:");
}
inline bool wait_until_catches_sigterm(pid_t pid) {
  return wait_until_sigterm_in_mask(pid, "SigCgt:");
}

}  // namespace vantrel::testing
