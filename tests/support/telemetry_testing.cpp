/*
 * Installs transports that stand in for the real capture post. ScopedCaptureRecorder keeps each
 * request in shared state guarded by a mutex and condition variable. ScopedCaptureTarget forwards
 * each request to post_capture_to and counts the posts in flight. Each constructor installs its
 * transport with set_capture_transport and keeps the one it returns, and each destructor puts that
 * one back, so nested scopes must end in reverse order.
 */
#include "tests/support/telemetry_testing.h"

#include <thread>

namespace vantrel::telemetry_testing {

const TelemetryConfig& ensure_test_telemetry() {
  // Returns what telemetry_config() reports after the two calls, rather than the literal built
  // here.
  set_telemetry_config(
      TelemetryConfig{"00000000-0000-4000-8000-000000000000", "0.4.19", "desktop", true});
  set_signed_state(SignedState::Unknown);
  return *telemetry_config();
}

ScopedCaptureRecorder::ScopedCaptureRecorder() : state_(std::make_shared<State>()) {
  std::weak_ptr<State> weak = state_;
  // Holding the state weakly: a sender that finishes after the recorder is gone
  // drops its request instead of keeping the recorder's memory alive.
  previous_ = set_capture_transport(std::make_shared<const CaptureTransport>(
      [weak](std::string_view endpoint, std::string_view body, std::chrono::milliseconds) {
        std::shared_ptr<State> state = weak.lock();
        // A request that arrives after the state is gone returns without recording anything.
        if (!state) return;
        {
          std::lock_guard<std::mutex> lock(state->mutex);
          state->requests.push_back({std::string(endpoint), std::string(body)});
        }
        // Waiters are woken after the lock is released, and their predicate rechecks the count.
        state->arrived.notify_all();
      }));
}

ScopedCaptureRecorder::~ScopedCaptureRecorder() {
  // Without a transport before it, a sender still running from this recorder's time
  // would post for real, to the built-in endpoint; such late requests are dropped
  // instead.
  if (!previous_) {
    previous_ = std::make_shared<const CaptureTransport>(
        [](std::string_view, std::string_view, std::chrono::milliseconds) {});
  }
  set_capture_transport(std::move(previous_));
}

bool ScopedCaptureRecorder::wait_for(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  // The predicate is checked before any waiting, so requests that arrived earlier count, and a
  // spurious wakeup does not end the wait early.
  return state_->arrived.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
}

bool ScopedCaptureRecorder::wait_settled(std::size_t count, std::chrono::milliseconds quiet) const {
  if (!wait_for(count)) return false;
  // The sleep runs without the lock once the count is reached, so stray requests can still be
  // recorded before the caller looks.
  std::this_thread::sleep_for(quiet);
  return true;
}

std::vector<CapturedRequest> ScopedCaptureRecorder::requests() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Returns a copy taken under the lock, so callers can iterate without holding it.
  return state_->requests;
}

std::size_t ScopedCaptureRecorder::count() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->requests.size();
}

std::vector<nlohmann::ordered_json> ScopedCaptureRecorder::payloads() const {
  std::vector<nlohmann::ordered_json> out;
  for (const CapturedRequest& r : requests()) {
    out.push_back(nlohmann::ordered_json::parse(r.body, nullptr, false));
  }
  return out;
}

std::vector<std::string> ScopedCaptureRecorder::event_names() const {
  std::vector<std::string> out;
  for (const nlohmann::ordered_json& p : payloads()) {
    auto it = p.is_object() ? p.find("event") : p.end();
    // A body that is not an object, or has no string "event", gives an empty name, so the list
    // stays aligned by index with requests().
    out.push_back(it != p.end() && it->is_string() ? it->get<std::string>() : std::string());
  }
  return out;
}

ScopedCaptureTarget::ScopedCaptureTarget(CaptureTarget target)
    : in_flight_(std::make_shared<InFlight>()) {
  // in_flight is captured by a shared pointer, so a post that outlives this object still updates a
  // valid counter.
  previous_ = set_capture_transport(std::make_shared<const CaptureTransport>(
      [target = std::move(target), in_flight = in_flight_](std::string_view, std::string_view body,
                                                           std::chrono::milliseconds timeout) {
        {
          std::lock_guard<std::mutex> lock(in_flight->mutex);
          // The count rises before the post and falls after it, so the destructor can tell when no
          // post is running.
          ++in_flight->posts;
        }
        post_capture_to(target, body, timeout);
        {
          std::lock_guard<std::mutex> lock(in_flight->mutex);
          --in_flight->posts;
        }
        in_flight->idle.notify_all();
      }));
}

ScopedCaptureTarget::~ScopedCaptureTarget() {
  // The previous transport is restored first, and only then does the wait for running posts begin.
  set_capture_transport(std::move(previous_));
  std::unique_lock<std::mutex> lock(in_flight_->mutex);
  // The wait gives up after 30 s even with posts still running; its result is not checked.
  in_flight_->idle.wait_for(lock, std::chrono::seconds(30), [&] { return in_flight_->posts == 0; });
}

}  // namespace vantrel::telemetry_testing
