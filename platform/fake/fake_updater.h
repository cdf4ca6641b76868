#pragma once
// An updater for tests: answers checks and installs as the test scripts them and
// records every request it was given.
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/updater.h"

namespace vantrel::fake {

class FakeUpdater final : public UpdaterBackend {
 public:
  // What the next checks give; the last one repeats. A newer version by default
  // gives nothing new.
  void script_checks(std::vector<UpdaterCheckResult> results) {
    std::lock_guard<std::mutex> lock(mutex_);
    checks_ = std::move(results);
  }
  // What the next installs give: the error, or none for success.
  void script_install(std::optional<UpdaterError> result) {
    std::lock_guard<std::mutex> lock(mutex_);
    install_ = std::move(result);
  }
  // The bundle a successful install reports having replaced.
  void script_installed_bundle(std::filesystem::path bundle) {
    std::lock_guard<std::mutex> lock(mutex_);
    bundle_ = std::move(bundle);
  }

  UpdaterCheckResult check(const UpdaterRequest& request) override {
    std::lock_guard<std::mutex> lock(mutex_);
    check_requests_.push_back(request);
    if (checks_.empty()) {
      PendingUpdate none;
      none.version = request.current_version;
      none.current_version = request.current_version;
      return none;
    }
    UpdaterCheckResult result = checks_.front();
    if (checks_.size() > 1) checks_.erase(checks_.begin());
    return result;
  }
  UpdaterInstallResult download_and_install(const UpdaterRequest& request,
                                            const PendingUpdate& update) override {
    std::lock_guard<std::mutex> lock(mutex_);
    install_requests_.emplace_back(request, update);
    if (install_) return *install_;
    return bundle_;
  }

  std::vector<UpdaterRequest> check_requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return check_requests_;
  }
  std::vector<std::pair<UpdaterRequest, PendingUpdate>> install_requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return install_requests_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<UpdaterCheckResult> checks_;
  std::optional<UpdaterError> install_;
  std::filesystem::path bundle_ = "/Applications/Vantrel.app";
  std::vector<UpdaterRequest> check_requests_;
  std::vector<std::pair<UpdaterRequest, PendingUpdate>> install_requests_;
};

}  // namespace vantrel::fake
