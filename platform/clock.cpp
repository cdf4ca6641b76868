/*
 * Supplies the real clocks behind the Clock interface as one shared object, and converts a clock's
 * wall time to whole Unix seconds.
 */
#include "platform/clock.h"

#include <cstdint>
#include <thread>

namespace vantrel {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wall_now() override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point monotonic_now() override {
    return std::chrono::steady_clock::now();
  }
  // std::this_thread::sleep_for resumes after signals for the remaining time.
  void sleep_for(std::chrono::nanoseconds duration) override {
    std::this_thread::sleep_for(duration);
  }
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

std::uint64_t unix_secs(Clock& clock) {
  auto since = clock.wall_now().time_since_epoch();
  // duration_cast truncates, so 1.9 seconds after the epoch gives 1; any time before it gives 0.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace vantrel
