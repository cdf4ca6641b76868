#include "platform/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>

#include "platform/fatal.h"

namespace vantrel {

namespace {
// The queue of the pool whose thread this is, if any.
thread_local const void* current_pool_queue = nullptr;

void join_all(std::vector<std::thread>& threads) {
  for (std::thread& t : threads) t.join();
}
}  // namespace

ThreadPool::ThreadPool(std::size_t threads, std::string name, std::chrono::milliseconds keep_alive)
    : max_threads_(std::max<std::size_t>(threads, 1)),
      name_(std::move(name)),
      keep_alive_(keep_alive),
      queue_(std::make_shared<Queue>()) {
  queue_->threads.reserve(max_threads_);
}

ThreadPool::~ThreadPool() {
  std::vector<std::thread> threads;
  std::vector<std::thread> retired;
  {
    std::lock_guard<std::mutex> lock(queue_->mutex);
    queue_->stopping = true;
    threads.swap(queue_->threads);
    retired.swap(queue_->retired);
  }
  queue_->wake.notify_all();
  join_all(retired);
  const auto self = std::this_thread::get_id();
  for (std::thread& t : threads) {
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
  std::vector<std::thread> retired;
  {
    std::lock_guard<std::mutex> lock(queue_->mutex);
    queue_->tasks.push_back(std::move(task));
    // While stopping, the threads still running drain the queue (a task queued then
    // comes from one of them).
    if (!queue_->stopping && queue_->idle < queue_->tasks.size() &&
        queue_->threads.size() < max_threads_) {
      try {
        queue_->threads.emplace_back([queue = queue_, name = name_, keep_alive = keep_alive_] {
          run(queue, name, keep_alive);
        });
      } catch (const std::system_error&) {
        panic("failed to spawn thread");
      }
      ++queue_->idle;
    }
    retired.swap(queue_->retired);
  }
  queue_->wake.notify_one();
  // A retired thread has left the lock for good and is on its way out.
  join_all(retired);
}

bool ThreadPool::on_pool_thread() const { return current_pool_queue == queue_.get(); }

void ThreadPool::run(const std::shared_ptr<Queue>& queue, const std::string& name,
                     std::chrono::milliseconds keep_alive) {
  current_pool_queue = queue.get();
  // The kernel keeps 15 bytes of a thread's name.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  for (bool ran = false;; ran = true) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(queue->mutex);
      if (ran) ++queue->idle;
      const bool woken = queue->wake.wait_for(
          lock, keep_alive, [&queue] { return queue->stopping || !queue->tasks.empty(); });
      if (!woken) {
        // Idle for the whole keep-alive. The decision is taken under the lock, so a
        // task queued from now on sees one idle thread fewer and starts a new one.
        --queue->idle;
        const auto self = std::this_thread::get_id();
        auto& threads = queue->threads;
        const auto it = std::find_if(threads.begin(), threads.end(),
                                     [self](const std::thread& t) { return t.get_id() == self; });
        queue->retired.push_back(std::move(*it));
        threads.erase(it);
        return;
      }
      if (queue->tasks.empty()) return;  // stopping, and nothing left to run
      task = std::move(queue->tasks.front());
      queue->tasks.pop_front();
      --queue->idle;
    }
    task();
  }
}

AsyncRuntime::AsyncRuntime(std::size_t workers, std::size_t blocking_threads,
                           std::chrono::milliseconds keep_alive)
    : blocking_(blocking_threads, "vtl-blocking", keep_alive),
      workers_(workers, "vtl-worker", keep_alive) {}

void spawn_on_runtime(const ShellHandle& app, std::function<void()> task) {
  const auto& runtime = app.services().runtime;
  if (!runtime) panic("the application has no async runtime");
  runtime->spawn(std::move(task));
}

}  // namespace vantrel
