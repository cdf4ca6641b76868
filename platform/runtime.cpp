#include "platform/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>

#include "platform/fatal.h"

namespace vantrel {

ThreadPool::ThreadPool(std::size_t threads, std::string name) : queue_(std::make_shared<Queue>()) {
  threads = std::max<std::size_t>(threads, 1);
  threads_.reserve(threads);
  try {
    for (std::size_t i = 0; i < threads; ++i) {
      threads_.emplace_back([queue = queue_, name] { run(queue, name); });
    }
  } catch (const std::system_error&) {
    panic("failed to spawn thread");
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(queue_->mutex);
    queue_->stopping = true;
  }
  queue_->wake.notify_all();
  const auto self = std::this_thread::get_id();
  for (std::thread& t : threads_) {
    // The last owner of the runtime can be a task on one of its own threads; that
    // thread cannot join itself, so it finishes the queue on its own.
    if (t.get_id() == self) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void ThreadPool::submit(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(queue_->mutex);
    queue_->tasks.push_back(std::move(task));
  }
  queue_->wake.notify_one();
}

bool ThreadPool::on_pool_thread() const {
  const auto self = std::this_thread::get_id();
  return std::any_of(threads_.begin(), threads_.end(),
                     [self](const std::thread& t) { return t.get_id() == self; });
}

void ThreadPool::run(const std::shared_ptr<Queue>& queue, const std::string& name) {
  // The kernel keeps 15 bytes of a thread's name.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(queue->mutex);
      queue->wake.wait(lock, [&queue] { return queue->stopping || !queue->tasks.empty(); });
      if (queue->tasks.empty()) return;  // stopping, and nothing left to run
      task = std::move(queue->tasks.front());
      queue->tasks.pop_front();
    }
    task();
  }
}

AsyncRuntime::AsyncRuntime(std::size_t workers, std::size_t blocking_threads)
    : blocking_(blocking_threads, "vtl-blocking"), workers_(workers, "vtl-worker") {}

void spawn_on_runtime(const ShellHandle& app, std::function<void()> task) {
  const auto& runtime = app.services().runtime;
  if (!runtime) panic("the application has no async runtime");
  runtime->spawn(std::move(task));
}

}  // namespace vantrel
