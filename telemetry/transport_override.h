#pragma once
// The one seam through which tests replace the capture request's HTTPS post. The
// sender consults it before every post; nothing in the program installs one. The
// recorders and targets built on it live with the test support.
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

namespace vantrel::telemetry_testing {

// What replaces the HTTPS post: gets the endpoint, the finished body and the deadline.
using CaptureTransport = std::function<void(std::string_view endpoint, std::string_view body,
                                            std::chrono::milliseconds timeout)>;

// Installs a transport in place of the HTTPS post (null: the real post again) and
// returns the one it replaced. Everything before the post (building, the CI check, the
// code-signature wait, finishing the body) still runs for real.
std::shared_ptr<const CaptureTransport> set_capture_transport(
    std::shared_ptr<const CaptureTransport> transport);

}  // namespace vantrel::telemetry_testing
