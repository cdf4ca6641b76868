#pragma once
// Waiting for a step that may hang (a write that meets a FIFO, say) without hanging
// the test with it.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

namespace vantrel::testing {

// Runs `task` on a thread of its own and waits at most `bound` for its result. A task
// that has not ended by then is left running, detached, and none is returned, so the
// test fails instead of waiting for good. The task must own everything it uses.
template <class Task>
auto run_bounded(Task task, std::chrono::milliseconds bound) -> std::optional<decltype(task())> {
  using Value = decltype(task());
  auto promise = std::make_shared<std::promise<Value>>();
  std::future<Value> result = promise->get_future();
  std::thread([promise, task = std::move(task)]() mutable { promise->set_value(task()); }).detach();
  if (result.wait_for(bound) != std::future_status::ready) return std::nullopt;
  return result.get();
}

}  // namespace vantrel::testing
