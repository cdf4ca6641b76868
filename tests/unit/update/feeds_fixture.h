#pragma once
// Feed resolution against real curl and loopback HTTPS feed servers: a fake shell with
// the real menu and a fake clock, a HOME of its own, telemetry recorded in memory, and
// manifests signed with the test keys.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/feeds/resolution.h"
#include "app/tray_menu.h"
#include "localisation/i18n.h"
#include "platform/fake/fake_clock.h"
#include "platform/fake/fake_shell.h"
#include "platform/fs.h"
#include "tests/support/capture_server.h"
#include "tests/support/hostile_files.h"
#include "tests/support/telemetry_testing.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/feeds/fixtures.h"

namespace vantrel::testing {

// 2026-06-01 00:00 UTC: the clock bound for issued counters is 2,028,000,000.
inline constexpr std::int64_t kNow = 1'780'272'000;
inline constexpr std::uint64_t kBound = 2'028'000'000;
inline constexpr std::uint64_t kFourteenDays = 1'209'600;

// A manifest offering `version` ("v" + version in the manifest), its release record
// issued at `issued` and signed with `key` (test key no. 1 when none).
inline Json signed_manifest(std::uint64_t issued, const std::string& version = "1.2.3",
                            const SigningKey* key = nullptr) {
  ReleaseSpec spec;
  spec.issued = issued;
  spec.version = version;
  spec.manifest_version = "v" + version;
  spec.key = key;
  return make_manifest(spec);
}

inline Route serve_body(std::string body) {
  Route route;
  route.body = std::move(body);
  return route;
}
inline Route serve_manifest(std::uint64_t issued, const std::string& version = "1.2.3") {
  return serve_body(signed_manifest(issued, version).dump());
}
inline Route serve_status(int status) {
  Route route;
  route.status = status;
  route.body = "{}";
  return route;
}

class FeedsFixture : public ::testing::Test {
 protected:
  // Making a test CA takes a moment: the servers are shared by the tests of a program.
  // `untrusted_` has a CA of its own that curl is not told about.
  static void SetUpTestSuite() {
    server_ = new CaptureServer(CaptureServer::Answer::NotFound);
    untrusted_ = new CaptureServer(CaptureServer::Answer::Ok);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete untrusted_;
    server_ = nullptr;
    untrusted_ = nullptr;
  }

  FeedsFixture() : shell_(fake::make_fake_shell(build_tray_menu())) {
    telemetry_testing::ensure_test_telemetry();
    set_language("en");
    clock_->set_wall_secs(kNow);
    shell_.services->clock = clock_;
    server_->set_routes({});
  }
  ~FeedsFixture() override { set_language("en"); }

  std::string url(const std::string& path) const { return server_->url(path); }
  void serve(const std::map<std::string, Route>& routes) const { server_->set_routes(routes); }
  // How many requests for `path` the feed server has seen so far.
  std::size_t requests_for(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& record : server_->records())
      if (record.path == path) ++n;
    return n;
  }

  std::filesystem::path data_dir() const {
    return home_.path() / "Library/Application Support/com.vantrel.app";
  }
  std::filesystem::path state_file(std::string_view name) const { return data_dir() / name; }
  void clear_state() const { std::filesystem::remove_all(data_dir()); }

  // Runs `check` once for each kind of thing planted where the writer of the state
  // file `name` could put its temporary file, each time in a fresh data directory,
  // and expects the plant to be left as it was.
  template <class Check>
  void with_each_temporary_plant(std::string_view name, const std::string& content, Check check) {
    for (const auto& plant : testing::planted_temporary_cases()) {
      for (const auto which : testing::kTemporaryNames) {
        SCOPED_TRACE(std::string(plant.name) + " at the " + testing::temporary_name_text(which));
        clear_state();
        std::filesystem::create_directories(data_dir());
        const std::filesystem::path at = testing::temporary_name_path(state_file(name), which);
        testing::make_hostile_file(at, plant.kind, content);
        check();
        EXPECT_TRUE(testing::hostile_file_intact(at, plant.kind, content));
      }
    }
  }

  FeedsResolution resolve(const std::vector<std::string>& urls,
                          const std::string& trigger = "periodic") const {
    return resolve_feeds_from(shell_.handle, trigger, FeedSources{urls, data_dir()});
  }

  static CaptureServer* server_;
  static CaptureServer* untrusted_;

  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv no_ci_{"CI", std::nullopt};
  // curl trusts the feed server's test CA alone and reads no configuration of the
  // machine: no proxy, no curlrc.
  ScopedEnv ca_bundle_{"CURL_CA_BUNDLE", server_->ca_file().string()};
  ScopedEnv no_proxy_{"NO_PROXY", "*"};
  ScopedEnv curl_home_{"CURL_HOME", std::nullopt};
  ScopedEnv xdg_config_{"XDG_CONFIG_HOME", std::nullopt};
  std::shared_ptr<fake::FakeClock> clock_ = std::make_shared<fake::FakeClock>();
  fake::FakeShell shell_;
};

inline CaptureServer* FeedsFixture::server_ = nullptr;
inline CaptureServer* FeedsFixture::untrusted_ = nullptr;

// The events that reached `recorder`: waits for `count`, then a moment longer so that a
// stray extra one shows.
inline std::vector<Json> recorded_events(const telemetry_testing::ScopedCaptureRecorder& recorder,
                                         std::size_t count) {
  EXPECT_TRUE(recorder.wait_settled(count));
  std::vector<Json> events;
  for (const auto& payload : recorder.payloads()) events.push_back(payload);
  return events;
}

// An event's own properties, in payload order, limited to `keys`.
inline Json properties_of(const Json& payload, const std::vector<std::string>& keys) {
  Json out = Json::object();
  for (const auto& item : payload["properties"].items()) {
    for (const auto& key : keys) {
      if (item.key() == key) out[key] = item.value();
    }
  }
  return out;
}

}  // namespace vantrel::testing
