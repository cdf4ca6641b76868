// One request through the HTTPS helper, as the tray process makes it: the helper's
// start-up and a request refused at once (a closed loopback port), then a whole POST of
// an event-sized body to a loopback HTTPS server (handshake and answer included).
// Wall time per request; the server is the test support's, so its own cost is in it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "platform/http.h"
#include "platform/http_testing.h"
#include "tests/support/capture_server.h"

namespace {

using namespace std::chrono_literals;

const std::string& event_body() {
  static const std::string body = "{\"api_key\":\"" + std::string(40, 'k') +
                                  "\",\"event\":\"kill_sweep\",\"properties\":{" +
                                  std::string(600, ' ') + "}}";
  return body;
}

void BM_HelperRefusedConnection(benchmark::State& state) {
  const std::string url =
      "https://127.0.0.1:" + std::to_string(vantrel::testing::closed_port()) + "/capture/";
  for (auto _ : state) {
    auto result = vantrel::https_post(url, "application/json", event_body(), 5s, std::nullopt);
    if (result) state.SkipWithError("a closed port answered");
  }
}
BENCHMARK(BM_HelperRefusedConnection)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PostToLoopbackServer(benchmark::State& state) {
  vantrel::testing::CaptureServer server;
  if (!server.running()) {
    state.SkipWithError("the loopback server did not start");
    return;
  }
  const std::string url = server.url();
  for (auto _ : state) {
    auto result = vantrel::https_post(url, "application/json", event_body(), 5s, server.ca_file());
    if (!result) state.SkipWithError(result.error().c_str());
  }
}
BENCHMARK(BM_PostToLoopbackServer)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  vantrel::http_testing::set_fetch_program(VANTREL_FETCH_EXE);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
