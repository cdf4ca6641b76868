/*
 * Keeps every notification in memory instead of showing it, so a test can read back what was sent.
 */
#pragma once
// Notifications in memory for tests: every call is kept. Thread-safe.
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace vantrel::fake {

class FakeNotifier : public Notifier {
 public:
  struct Notification {
    std::string app_name;
    std::string title;
    std::string body;
  };

  void notify(const std::string& app_name, const std::string& title,
              const std::string& body) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back(Notification{app_name, title, body});
  }
  std::vector<Notification> sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy made under the lock, so a test can read it while other threads keep
    // notifying.
    return sent_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Notification> sent_;
};

}  // namespace vantrel::fake
