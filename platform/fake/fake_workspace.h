#pragma once
// A workspace of scripted applications for tests. Supports: a fixed listing in
// order, applications that vanish (terminate answers false), hooks that run on a
// listing and on each terminate request (to throw, block or kill a process), and a
// record of the terminate requests. Does not: talk to any desktop or signal anyone.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include "platform/shell.h"

namespace vantrel::fake {

class FakeWorkspace : public Workspace {
 public:
  FakeWorkspace() = default;
  explicit FakeWorkspace(std::vector<RunningApplication> apps) : apps_(std::move(apps)) {}

  void set_applications(std::vector<RunningApplication> apps) {
    std::lock_guard<std::mutex> lock(mutex_);
    apps_ = std::move(apps);
  }
  // terminate(pid) answers false from now on, as for an application that has quit.
  void vanish(std::int32_t pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    vanished_.insert(pid);
  }
  // Runs at the start of every listing, outside the workspace's lock.
  void on_list(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_list_ = std::move(hook);
  }
  // Runs at the start of every terminate request, outside the workspace's lock.
  void on_terminate(std::function<void(std::int32_t)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_terminate_ = std::move(hook);
  }

  std::vector<RunningApplication> running_applications() override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hook = on_list_;
    }
    if (hook) hook();
    std::lock_guard<std::mutex> lock(mutex_);
    return apps_;
  }

  bool terminate(std::int32_t pid) override {
    std::function<void(std::int32_t)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hook = on_terminate_;
    }
    if (hook) hook(pid);
    std::lock_guard<std::mutex> lock(mutex_);
    if (vanished_.count(pid) != 0) return false;
    const bool listed = std::any_of(apps_.begin(), apps_.end(),
                                    [&](const RunningApplication& a) { return a.pid == pid; });
    if (listed) asked_.push_back(pid);
    return listed;
  }

  // The pids that were asked to quit (and had an application), in order.
  std::vector<std::int32_t> asked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<RunningApplication> apps_;
  std::set<std::int32_t> vanished_;
  std::vector<std::int32_t> asked_;
  std::function<void()> on_list_;
  std::function<void(std::int32_t)> on_terminate_;
};

}  // namespace vantrel::fake
