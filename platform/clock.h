#pragma once
// Time as the program reads it: the wall clock (which the user or the network may
// set back or forward), a monotonic clock, and sleeping. The system's clock is the
// default; tests hand a `ShellHandle` a fake one (platform/fake/fake_clock.h) so that
// hours of waiting pass in microseconds.
#include <chrono>
#include <cstdint>

namespace vantrel {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point wall_now() = 0;
  virtual std::chrono::steady_clock::time_point monotonic_now() = 0;
  // Sleeps the whole duration; an interrupted sleep resumes for the rest.
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

// The system's clocks; one process-wide object.
Clock& system_clock();

// Whole seconds since the Unix epoch by `clock`'s wall clock; 0 before the epoch.
std::uint64_t unix_secs(Clock& clock);

}  // namespace vantrel
