/*
 * Sends captured telemetry events to the capture endpoint. `capture` builds the payload on the
 * caller's thread, then hands it to a detached thread. That thread waits for the code-signature
 * state, finishes the body and posts it. `capture_blocking` finishes the body at once. It posts
 * from a detached helper, and a shared `Completion` lets the caller wait a bounded time. Every
 * post first asks for a test transport, which replaces the HTTPS request when one is installed.
 */
#include "telemetry/sender.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/build_settings.h"
#include "platform/env.h"
#include "platform/http.h"
#include "platform/thread.h"
#include "telemetry/payload.h"
#include "telemetry/sender_internal.h"
#include "telemetry/signature.h"
#include "telemetry/transport_override.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// The background post has 5 seconds because nothing waits for it. The blocking path gives the post
// and the caller's wait 2 seconds each, so the caller returns about when the helper's post gives
// up.
constexpr auto kBackgroundPostTimeout = 5s;
constexpr auto kBlockingPostTimeout = 2s;
constexpr auto kBlockingWait = 2s;
// At 10 seconds with 50 ms per poll, the wait makes at most about 200 sleeps before the body is
// finished as "unknown".
constexpr auto kSignatureWait = 10s;
constexpr auto kSignaturePoll = 50ms;

// A replacement for the HTTPS post, installed only by tests. The flag keeps the
// production path free of locks: the mutex is touched only once a test installed one.
std::atomic<bool> transport_overridden{false};
std::mutex transport_mutex;
std::shared_ptr<const telemetry_testing::CaptureTransport> transport_override;

// The acquire load pairs with the release store in `set_capture_transport`. The returned copy of
// the shared_ptr keeps the transport alive until the post using it returns, even if it is replaced
// meanwhile.
std::shared_ptr<const telemetry_testing::CaptureTransport> current_override() {
  if (!transport_overridden.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard<std::mutex> lock(transport_mutex);
  return transport_override;
}

// The one-shot completion between a bounded-wait helper and its waiting caller. The
// helper's end closes the channel when it is released, so a helper that never runs
// (or ends early) does not keep the caller waiting.
struct Completion {
  std::mutex mutex;
  std::condition_variable closed_cv;
  // Read and written only under `mutex`. The waiter's predicate re-checks it, so a close that
  // happens before the wait begins is not missed.
  bool closed = false;

  // This can run twice, from `send` and again from the destructor. The second call only sets the
  // flag again and notifies again.
  void close() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      closed = true;
    }
    closed_cv.notify_all();
  }
};

// The sending end of a `Completion` closes it on `send` and again on destruction, so the first of
// the two releases the waiter. It is not copyable, so the helper lambda shares it through a
// shared_ptr.
class CompletionSender {
 public:
  explicit CompletionSender(std::shared_ptr<Completion> completion)
      : completion_(std::move(completion)) {}
  ~CompletionSender() { completion_->close(); }
  CompletionSender(const CompletionSender&) = delete;
  CompletionSender& operator=(const CompletionSender&) = delete;
  void send() { completion_->close(); }

 private:
  std::shared_ptr<Completion> completion_;
};

bool ci_present() { return env_var_os("CI").has_value(); }

}  // namespace

namespace telemetry_testing {

// The flag is stored while the mutex is held and after the pointer. A reader that sees true
// therefore finds the pointer under the lock. Installing null clears the flag, so later posts skip
// the mutex.
std::shared_ptr<const CaptureTransport> set_capture_transport(
    std::shared_ptr<const CaptureTransport> transport) {
  std::lock_guard<std::mutex> lock(transport_mutex);
  std::shared_ptr<const CaptureTransport> previous = std::move(transport_override);
  transport_override = std::move(transport);
  transport_overridden.store(transport_override != nullptr, std::memory_order_release);
  return previous;
}

}  // namespace telemetry_testing

namespace telemetry_internal {

// The deadline is fixed before the thread starts, so thread start-up counts against the 2 seconds.
// The result is true once the wait ends, whether the post finished or the deadline passed.
bool send_blocking_with(std::string body, bool fatal_on_spawn_failure) {
  auto completion = std::make_shared<Completion>();
  auto sender = std::make_shared<CompletionSender>(completion);
  std::function<void()> helper = [body = std::move(body), sender]() mutable {
    post_capture(body, kBlockingPostTimeout);
    sender->send();
  };
  auto deadline = std::chrono::steady_clock::now() + kBlockingWait;
  // With the only reference inside the helper, destroying the helper closes the completion even if
  // `send` is never reached.
  sender.reset();  // only the helper holds the sending end now
  if (fatal_on_spawn_failure) {
    spawn_thread(std::move(helper));
  } else {
    try {
      // `std::thread` reports a start failure by throwing `std::system_error`. It is caught here
      // so the caller can go on.
      std::thread(std::move(helper)).detach();
    } catch (const std::system_error&) {
      return false;
    }
  }
  std::unique_lock<std::mutex> lock(completion->mutex);
  // On timeout the helper keeps running detached. It holds the body and, through its sender, its
  // own reference to the completion.
  completion->closed_cv.wait_until(lock, deadline, [&] { return completion->closed; });
  return true;
}

}  // namespace telemetry_internal

// The payload is built before the CI check. The signature wait and the finishing both happen on
// the background thread.
void capture(std::string_view event, const std::vector<EventProperty>& properties) {
  std::optional<nlohmann::ordered_json> payload = build_payload(event, properties);
  if (!payload) return;
  if (ci_present()) return;
  send_in_background(std::move(*payload));
}

void capture_blocking(std::string_view event, const std::vector<EventProperty>& properties) {
  std::optional<nlohmann::ordered_json> payload = build_payload(event, properties);
  if (!payload) return;
  std::string body =
      finalize_body(std::move(*payload), signed_state().value_or(SignedState::Unknown));
  if (ci_present()) return;
  send_blocking(std::move(body));
}

void send_blocking(std::string body) {
  (void)telemetry_internal::send_blocking_with(std::move(body), true);
}

// The lambda owns the moved payload, so the caller's object is left moved-from.
void send_in_background(nlohmann::ordered_json payload) {
  spawn_thread([payload = std::move(payload)]() mutable {
    std::string body = finalize_after_signature_wait(std::move(payload));
    post_capture(body, kBackgroundPostTimeout);
  });
}

// `signed_state` gives no notification, so this polls. The read after the loop also catches a
// state stored during the last sleep.
std::string finalize_after_signature_wait(nlohmann::ordered_json payload) {
  auto deadline = std::chrono::steady_clock::now() + kSignatureWait;
  while (!signed_state()) {
    // The deadline is checked before each sleep, so the wait can run past it by up to one 50 ms
    // poll.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kSignaturePoll);
  }
  return finalize_body(std::move(payload), signed_state().value_or(SignedState::Unknown));
}

CaptureTarget default_capture_target() {
  return CaptureTarget{std::string(settings::capture_endpoint), std::nullopt};
}

// A test transport gets `settings::capture_endpoint` and replaces the post entirely. Without one,
// the request goes to the default target with the system CA bundle.
void post_capture(std::string_view body, std::chrono::milliseconds timeout) {
  if (auto transport = current_override()) {
    (*transport)(settings::capture_endpoint, body, timeout);
    return;
  }
  post_capture_to(default_capture_target(), body, timeout);
}

// Converts the optional CA string into an optional filesystem path. The HTTPS result is discarded.
void post_capture_to(const CaptureTarget& target, std::string_view body,
                     std::chrono::milliseconds timeout) {
  std::optional<std::filesystem::path> ca_file;
  if (target.ca_file) ca_file = *target.ca_file;
  (void)https_post(target.endpoint, "application/json", body, timeout, ca_file);
}

}  // namespace vantrel
