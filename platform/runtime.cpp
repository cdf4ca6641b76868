#include "platform/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>

#include "platform/fatal.h"

namespace vantrel {

namespace {
// The queue of the pool whose thread this is, if any.
thread_local const void* current_pool_queue = nullptr;
}  // namespace

ThreadPool::ThreadPool(std::size_t threads, std::string name)
    : max_threads_(std::max<std::size_t>(threads, 1)),
      name_(std::move(name)),
      queue_(std::make_shared<Queue>()) {
  threads_.reserve(max_threads_);
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(queue_->mutex);
    queue_->stopping = true;
  }
  queue_->wake.notify_all();
  // No thread is added once stopping is set, so the list can be read unlocked.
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
    // While stopping, the threads still running drain the queue (a task queued then
    // comes from one of them).
    if (!queue_->stopping && queue_->idle < queue_->tasks.size() &&
        threads_.size() < max_threads_) {
      try {
        threads_.emplace_back([queue = queue_, name = name_] { run(queue, name); });
      } catch (const std::system_error&) {
        panic("failed to spawn thread");
      }
      ++queue_->idle;
    }
  }
  queue_->wake.notify_one();
}

bool ThreadPool::on_pool_thread() const { return current_pool_queue == queue_.get(); }

void ThreadPool::run(const std::shared_ptr<Queue>& queue, const std::string& name) {
  current_pool_queue = queue.get();
  // The kernel keeps 15 bytes of a thread's name.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  for (bool ran = false;; ran = true) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(queue->mutex);
      if (ran) ++queue->idle;
      queue->wake.wait(lock, [&queue] { return queue->stopping || !queue->tasks.empty(); });
      if (queue->tasks.empty()) return;  // stopping, and nothing left to run
      task = std::move(queue->tasks.front());
      queue->tasks.pop_front();
      --queue->idle;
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
