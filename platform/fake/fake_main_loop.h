#pragma once
// A main loop for tests: posted closures wait in order until the test runs them,
// on the test's thread. Posting is thread-safe.
#include <deque>
#include <functional>
#include <mutex>

#include "platform/shell.h"

namespace vantrel::fake {

class FakeMainLoop : public MainLoop {
 public:
  void post(std::function<void()> task) override {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(task));
  }
  // Runs what is queued, including what those closures post; returns how many ran.
  int run_pending() {
    int ran = 0;
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queue_.empty()) return ran;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
      ++ran;
    }
  }
  std::size_t pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace vantrel::fake
