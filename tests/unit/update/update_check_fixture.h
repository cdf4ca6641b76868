#pragma once
// The fake application of the update-check tests: a scripted updater and a fake clock
// in place of the real ones, and one configured updater endpoint.
#include <memory>
#include <string>

#include "platform/fake/fake_clock.h"
#include "platform/fake/fake_updater.h"
#include "platform/updater.h"
#include "tests/unit/app_actions/fixture.h"

namespace vantrel::testing {

// An update the updater offers to the running v0.4.19; with `available` false, the
// answer of an updater that has nothing newer.
inline PendingUpdate offered_update(std::string version, bool available = true) {
  PendingUpdate update;
  update.available = available;
  update.version = std::move(version);
  update.current_version = "0.4.19";
  update.download_url = "https://127.0.0.1:1/Vantrel.app.tar.gz";
  update.signature = "c2ln";
  return update;
}

class UpdateCheckFixture : public AppFixture {
 protected:
  explicit UpdateCheckFixture(std::string configured_endpoint) {
    shell_.services->context.updater_endpoints = {std::move(configured_endpoint)};
    shell_.services->updater = updater_;
    shell_.services->clock = clock_;
  }

  std::shared_ptr<fake::FakeUpdater> updater_ = std::make_shared<fake::FakeUpdater>();
  std::shared_ptr<fake::FakeClock> clock_ = std::make_shared<fake::FakeClock>();
};

}  // namespace vantrel::testing
