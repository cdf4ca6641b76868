#pragma once
// A clock for tests: the wall and monotonic clocks stand still until a test moves
// them, and `sleep_for` moves both by the slept duration at once, recording it.
// Hooks let a test act at each sleep (set the wall clock back, end a loop) and after
// each reading of the wall clock (time passing between two readings).
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/clock.h"

namespace vantrel::fake {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point wall =
                         std::chrono::system_clock::time_point(std::chrono::seconds(1'750'000'000)))
      : wall_(wall) {}

  std::chrono::system_clock::time_point wall_now() override {
    std::function<void()> hook;
    std::chrono::system_clock::time_point wall;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      wall = wall_;
      hook = on_wall_read_;
    }
    if (hook) hook();
    return wall;
  }
  std::chrono::steady_clock::time_point monotonic_now() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return mono_;
  }
  void sleep_for(std::chrono::nanoseconds duration) override {
    std::function<void(std::chrono::nanoseconds)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
      mono_ += duration;
      sleeps_.push_back(duration);
      hook = on_sleep_;
    }
    if (hook) hook(duration);
  }

  // Moves the wall clock only (a user or the network setting the time).
  void set_wall(std::chrono::system_clock::time_point wall) {
    std::lock_guard<std::mutex> lock(mutex_);
    wall_ = wall;
  }
  void set_wall_secs(std::int64_t secs) {
    set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(secs)));
  }
  // Moves both clocks, as time passing.
  void advance(std::chrono::nanoseconds by) {
    std::lock_guard<std::mutex> lock(mutex_);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
    mono_ += by;
  }
  std::vector<std::chrono::nanoseconds> sleeps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
  }
  // Called after each sleep has moved the clocks, outside the clock's lock.
  void on_sleep(std::function<void(std::chrono::nanoseconds)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_sleep_ = std::move(hook);
  }
  // Called after each reading of the wall clock, outside the clock's lock; the
  // reading itself is not changed by what the hook does.
  void on_wall_read(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_wall_read_ = std::move(hook);
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point mono_{};
  std::vector<std::chrono::nanoseconds> sleeps_;
  std::function<void(std::chrono::nanoseconds)> on_sleep_;
  std::function<void()> on_wall_read_;
};

}  // namespace vantrel::fake
