#pragma once
// Delivery of telemetry events to the capture endpoint. Fire and forget: nothing is
// read back, retried, queued or reported. With the environment variable CI present
// (any value, also empty) nothing is sent.
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/event.h"

namespace vantrel {

// Builds the event on the calling thread and posts it from a new detached thread;
// returns at once. Before `init_telemetry` the event is dropped. A thread that cannot
// be started is fatal ("failed to spawn thread").
void capture(std::string_view event, const std::vector<EventProperty>& properties);

// Builds and finishes the event on the calling thread (without waiting for the
// code-signature state) and posts it, waiting at most about 2 seconds. For events sent
// right before the process ends.
void capture_blocking(std::string_view event, const std::vector<EventProperty>& properties);

// The bounded-wait path for a finished body: posts from a detached helper thread with
// a 2-second deadline and waits at most 2 seconds for it. Does not look at CI.
void send_blocking(std::string body);

// The background path for a built payload: a new detached thread finishes the body
// after waiting for the code-signature state and posts it with a 5-second deadline.
void send_in_background(nlohmann::ordered_json payload);

// Waits up to 10 seconds, in 50 ms steps, for the code-signature state ("unknown" when
// it is still unset then) and finishes the body with it.
std::string finalize_after_signature_wait(nlohmann::ordered_json payload);

// Where and how one capture request goes. The default is the built-in capture
// endpoint with the system's CA bundle.
struct CaptureTarget {
  std::string endpoint;
  // A PEM bundle to trust instead of the system's; none: the system's.
  std::optional<std::string> ca_file;
};
CaptureTarget default_capture_target();

// One HTTPS POST of the body to the capture endpoint, limited as a whole to `timeout`.
// The outcome is dropped.
void post_capture(std::string_view body, std::chrono::milliseconds timeout);

// The same request to an explicit target, made by the HTTPS helper (a new connection
// per request, no proxy, https only, at most 5 redirects that keep the POST).
void post_capture_to(const CaptureTarget& target, std::string_view body,
                     std::chrono::milliseconds timeout);

}  // namespace vantrel
