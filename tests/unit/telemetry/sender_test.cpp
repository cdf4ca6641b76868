/*
 * Tests the sending entry points through a capture recorder or a replaced transport. Every body
 * must reach settings::capture_endpoint finished, with signed_state and sent_at, as compact text.
 * A CI variable that is present stops all sending, and capture_blocking gives up on a transport
 * that hangs. Background sends wait for the signed state up to a bound, while blocking sends do
 * not. Cases that rely on the per-process configuration or signed state run in death-test
 * children, where neither has been set yet.
 */
#include "telemetry/sender.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/build_settings.h"
#include "telemetry/exception.h"
#include "telemetry/payload.h"
#include "tests/support/telemetry_testing.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/telemetry/child_check.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using telemetry_testing::ScopedCaptureRecorder;
using testing::ScopedEnv;

class Sending : public ::testing::Test {
 protected:
  void SetUp() override { telemetry_testing::ensure_test_telemetry(); }
};

TEST_F(Sending, EachEntryPointPostsOneFinishedBodyToTheEndpoint) {
  // CI is removed for this scope, so the sender path actually runs.
  ScopedEnv no_ci("CI", std::nullopt);
  ScopedCaptureRecorder recorder;
  capture("in_background", {{"n", 1}});
  capture_blocking("blocking", {{"n", 2}});
  capture_exception(update_failed_report("network"));
  // The three events arrive from different threads in no fixed order, so the names are sorted
  // before comparing.
  ASSERT_TRUE(recorder.wait_for(3));

  std::vector<std::string> names = recorder.event_names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"$exception", "blocking", "in_background"}));
  for (const auto& request : recorder.requests()) {
    EXPECT_EQ(request.endpoint, settings::capture_endpoint);
    json body = json::parse(request.body);
    // No state is ever set in the parent process, so the finished body carries "unknown".
    EXPECT_EQ(body["properties"]["signed_state"], "unknown");
    EXPECT_TRUE(body.contains("sent_at"));
    // Re-dumping the parsed body must give the same text, which shows it was sent compact.
    EXPECT_EQ(request.body, body.dump());
  }
}

struct CiCase {
  const char* name;
  const char* value;
};

class SendingUnderCi : public Sending, public ::testing::WithParamInterface<CiCase> {};

TEST_P(SendingUnderCi, NothingReachesTheTransport) {
  ScopedCaptureRecorder recorder;
  {
    // Only the presence of CI counts: an empty value or "0" stops sending just like "true".
    ScopedEnv ci("CI", std::string(GetParam().value));
    capture("dropped", {});
    capture_blocking("dropped", {});
    capture_exception(update_failed_report("network"));
  }
  // Under CI no sender thread was started, so a later event is the only one to arrive.
  ScopedEnv no_ci("CI", std::nullopt);
  capture_blocking("marker", {});
  ASSERT_TRUE(recorder.wait_for(1));
  // Gives any late delivery of the dropped events time to show up before the names are compared.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(recorder.event_names(), std::vector<std::string>{"marker"});
}

INSTANTIATE_TEST_SUITE_P(Values, SendingUnderCi,
                         ::testing::Values(CiCase{"empty", ""}, CiCase{"true", "true"},
                                           CiCase{"zero", "0"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(Sending, CaptureBlockingGivesUpOnATransportThatHangs) {
  ScopedEnv no_ci("CI", std::nullopt);
  auto release = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto released = std::make_shared<bool>(false);
  // The transport waits up to 30 s for a release flag, standing in for a request that does not
  // return.
  auto previous = telemetry_testing::set_capture_transport(
      std::make_shared<const telemetry_testing::CaptureTransport>(
          [release, released](std::string_view, std::string_view, std::chrono::milliseconds) {
            std::unique_lock<std::mutex> lock(release->first);
            release->second.wait_for(lock, 30s, [&] { return *released; });
          }));
  auto start = std::chrono::steady_clock::now();
  // capture_blocking must return on its own bound, long before the transport would.
  capture_blocking("hangs", {});
  auto waited = std::chrono::steady_clock::now() - start;
  // A liveness bound, not a timing figure: the wait is meant to end after about 2 s.
  EXPECT_LT(waited, 5s);
  {
    // Releasing the flag lets the hung transport call return instead of holding its thread for 30
    // s.
    std::lock_guard<std::mutex> lock(release->first);
    *released = true;
  }
  release->second.notify_all();
  // Restores the previous transport, so later tests in this process record their requests again.
  telemetry_testing::set_capture_transport(std::move(previous));
}

// In a child of its own: the state is written once per process, and the fixture's
// "unknown" is also what an unread state would give.
TEST(SignatureWait, FinalizeAfterSignatureWaitTakesAStateThatIsSet) {
  // The child sets the state to Unsigned before finalizing, so the wait ends at once and reads
  // that value.
  EXPECT_EXIT(
      {
        set_telemetry_config(
            TelemetryConfig{"00000000-0000-4000-8000-000000000000", "0.4.19", "desktop", true});
        set_signed_state(SignedState::Unsigned);
        json body = json::parse(finalize_after_signature_wait(*build_payload("e", {})));
        CHILD_CHECK(body["properties"]["signed_state"] == "unsigned");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SendingBeforeConfiguration, NothingIsBuiltOrSent) {
  // With no configuration in the child, no entry point builds or sends anything within 300 ms.
  EXPECT_EXIT(
      {
        ScopedEnv no_ci("CI", std::nullopt);
        ScopedCaptureRecorder recorder;
        capture("e", {});
        capture_blocking("e", {});
        capture_exception(update_failed_report("network"));
        std::this_thread::sleep_for(300ms);
        CHILD_CHECK(recorder.count() == 0);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SignatureWait, BackgroundSendWaitsForTheStateAndBlockingSendDoesNot) {
  // The blocking send goes out at once with "unknown". The background send is held until
  // set_signed_state and then carries "signed" as the second request.
  EXPECT_EXIT(
      {
        ScopedEnv no_ci("CI", std::nullopt);
        set_telemetry_config(
            TelemetryConfig{"00000000-0000-4000-8000-000000000000", "0.4.19", "desktop", true});
        ScopedCaptureRecorder recorder;
        capture("background", {});
        capture_blocking("blocking", {});
        CHILD_CHECK(recorder.wait_for(1, 5s));
        std::this_thread::sleep_for(500ms);
        CHILD_CHECK(recorder.event_names() == std::vector<std::string>{"blocking"});
        CHILD_CHECK(recorder.payloads()[0]["properties"]["signed_state"] == "unknown");

        set_signed_state(SignedState::Signed);
        CHILD_CHECK(recorder.wait_for(2, 5s));
        CHILD_CHECK(recorder.event_names()[1] == "background");
        CHILD_CHECK(recorder.payloads()[1]["properties"]["signed_state"] == "signed");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SignatureWait, BackgroundSendGoesOutUnknownAfterTenSeconds) {
  // The background send is still held after 3 s but goes out within 20 s, still "unknown". Waiting
  // does not record a state.
  EXPECT_EXIT(
      {
        ScopedEnv no_ci("CI", std::nullopt);
        set_telemetry_config(
            TelemetryConfig{"00000000-0000-4000-8000-000000000000", "0.4.19", "desktop", true});
        ScopedCaptureRecorder recorder;
        capture("background", {});
        // Still waiting well before the bound...
        CHILD_CHECK(!recorder.wait_for(1, 3s));
        // ...and sent without a state once the bound has passed.
        CHILD_CHECK(recorder.wait_for(1, 20s));
        CHILD_CHECK(recorder.payloads()[0]["properties"]["signed_state"] == "unknown");
        CHILD_CHECK(!signed_state().has_value());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vantrel
