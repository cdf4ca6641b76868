#pragma once
// Telemetry for tests of every module that sends events: a fixed configuration,
// in-memory recorders and loopback capture targets, all built on the transport seam
// of telemetry/transport_override.h. Linked only into tests and benchmarks.
//
// With the environment variable CI present nothing reaches the transport at all (the
// events are built and dropped), so a test that wants to see its events unsets CI for
// its duration, e.g. `testing::ScopedEnv no_ci("CI", std::nullopt);`.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/config.h"
#include "telemetry/sender.h"
#include "telemetry/signature.h"
#include "telemetry/transport_override.h"

namespace vantrel::telemetry_testing {

// Publishes a fixed configuration (ephemeral id "00000000-0000-4000-8000-000000000000",
// version "0.4.19") unless one is set, and the code-signature state "unknown" unless one
// is set, so events can be built and background sends do not wait 10 s. Touches no file
// and installs no panic hook. Returns the configuration in force.
const TelemetryConfig& ensure_test_telemetry();

struct CapturedRequest {
  std::string endpoint;
  std::string body;
};

// For its lifetime, records every capture request in memory instead of posting it.
// Requests arrive from sender threads in no guaranteed order; the accessors give them
// in arrival order. Events are built only once a configuration is set (call
// `ensure_test_telemetry()` first) and reach the recorder only while CI is unset.
// A sender thread that posts after the recorder is gone uses the transport that was in
// force before it, and drops its request when there was none: a test program never
// posts for real by accident. Link test programs with vantrel_settings_loopback anyway.
class ScopedCaptureRecorder {
 public:
  ScopedCaptureRecorder();
  ~ScopedCaptureRecorder();
  ScopedCaptureRecorder(const ScopedCaptureRecorder&) = delete;
  ScopedCaptureRecorder& operator=(const ScopedCaptureRecorder&) = delete;

  // Waits until at least `count` requests arrived; false when the timeout passed first.
  bool wait_for(std::size_t count,
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Waits for `count` requests as `wait_for` does, then `quiet` longer so that a stray
  // extra request arrives before the caller counts; false when `count` never came.
  bool wait_settled(std::size_t count,
                    std::chrono::milliseconds quiet = std::chrono::milliseconds(100)) const;

  std::vector<CapturedRequest> requests() const;
  // Each body parsed (a body that is not JSON gives a discarded value).
  std::vector<nlohmann::ordered_json> payloads() const;
  // The "event" of each body.
  std::vector<std::string> event_names() const;
  std::size_t count() const;

 private:
  struct State {
    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    std::vector<CapturedRequest> requests;
  };
  std::shared_ptr<State> state_;
  std::shared_ptr<const CaptureTransport> previous_;
};

// For its lifetime, sends capture requests with the real HTTPS post to `target` (for
// example a loopback server with its own test CA) instead of the built-in endpoint.
// The destructor waits (up to 30 s) for posts still running, so that no post outlives
// the test that made it; a test whose server never answers stops that server first.
class ScopedCaptureTarget {
 public:
  explicit ScopedCaptureTarget(CaptureTarget target);
  ~ScopedCaptureTarget();
  ScopedCaptureTarget(const ScopedCaptureTarget&) = delete;
  ScopedCaptureTarget& operator=(const ScopedCaptureTarget&) = delete;

 private:
  struct InFlight {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t posts = 0;
  };
  std::shared_ptr<InFlight> in_flight_;
  std::shared_ptr<const CaptureTransport> previous_;
};

}  // namespace vantrel::telemetry_testing
