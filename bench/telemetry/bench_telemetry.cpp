// Cost of `capture` on the calling thread (building the payload and starting the
// sender thread) and of `finalize_body`. Sends end in a transport that only counts.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "telemetry/payload.h"
#include "telemetry/sender.h"
#include "tests/support/telemetry_testing.h"

namespace {

using namespace vantrel;

std::atomic<std::uint64_t> posted{0};

const std::vector<EventProperty>& sweep_properties() {
  static const std::vector<EventProperty> props = {
      {"closed_apps", 7},
      {"closed_finder_windows", 2},
      {"duration_ms", 1234},
      {"first_error", json_string("none")},
      {"apps", nlohmann::ordered_json::array({"com.example.editor", "com.example.browser"})}};
  return props;
}

void wait_for_posts(std::uint64_t count) {
  while (posted.load() < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void BM_CaptureOnCallingThread(benchmark::State& state) {
  ::unsetenv("CI");
  std::uint64_t start = posted.load();
  std::uint64_t sent = 0;
  for (auto _ : state) {
    capture("kill_sweep", sweep_properties());
    ++sent;
  }
  // Not timed: let the sender threads finish before the next run.
  wait_for_posts(start + sent);
}
BENCHMARK(BM_CaptureOnCallingThread)->UseRealTime();

void BM_CaptureUnderCi(benchmark::State& state) {
  ::setenv("CI", "true", 1);
  for (auto _ : state) capture("kill_sweep", sweep_properties());
  ::unsetenv("CI");
}
BENCHMARK(BM_CaptureUnderCi);

void BM_BuildPayload(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(build_payload("kill_sweep", sweep_properties()));
}
BENCHMARK(BM_BuildPayload);

void BM_CopyPayload(benchmark::State& state) {
  const nlohmann::ordered_json payload = *build_payload("kill_sweep", sweep_properties());
  for (auto _ : state) {
    nlohmann::ordered_json copy = payload;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyPayload);

// Includes one payload copy per iteration (see BM_CopyPayload), since the body
// consumes its payload.
void BM_FinalizeBody(benchmark::State& state) {
  const nlohmann::ordered_json payload = *build_payload("kill_sweep", sweep_properties());
  for (auto _ : state) benchmark::DoNotOptimize(finalize_body(payload, SignedState::Unknown));
}
BENCHMARK(BM_FinalizeBody);

}  // namespace

int main(int argc, char** argv) {
  telemetry_testing::ensure_test_telemetry();
  auto previous = telemetry_testing::set_capture_transport(
      std::make_shared<const telemetry_testing::CaptureTransport>(
          [](std::string_view, std::string_view, std::chrono::milliseconds) { ++posted; }));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  telemetry_testing::set_capture_transport(std::move(previous));
  return 0;
}
