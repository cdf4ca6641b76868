#pragma once
// The async runtime shared by the application: a few worker threads for tasks, and a
// separate pool for blocking work (file and network calls) so that a slow call never
// holds up the workers. Tasks are plain closures; `block_on` runs one on a worker and
// waits for its result. The runtime lives as long as the application; destroying it
// runs what is queued and joins its threads. Threads are started only when work
// arrives that no idle thread can take, and a thread left idle for a while ends, so an
// application at rest holds none.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/shell.h"

namespace vantrel {

// How long a pool thread waits for work before it ends. Work that comes in bursts (the
// events and the update check of one moment) reuses the threads of the burst; a
// process at rest ends up with none.
inline constexpr std::chrono::milliseconds kPoolThreadKeepAlive = std::chrono::seconds(10);

// Up to `threads` threads taking closures from one queue, first in, first out. A thread
// is started when a closure is queued and no idle thread is left to take it, so no
// more run than the work at hand needs at once; a thread that finds no work for
// `keep_alive` ends, and the next closure starts a new one.
class ThreadPool {
 public:
  ThreadPool(std::size_t threads, std::string name,
             std::chrono::milliseconds keep_alive = kPoolThreadKeepAlive);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void submit(std::function<void()> task);
  // True on one of this pool's threads.
  bool on_pool_thread() const;

 private:
  // Owned by the pool and by each of its threads, so a thread that outlives the pool
  // (the pool destroyed from one of its own tasks) still finds its queue.
  struct Queue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    // Threads started and not busy with a task (a thread counts from its start).
    std::size_t idle = 0;
    bool stopping = false;
    // The threads waiting for or running tasks. A thread that ends for want of work
    // moves itself to `retired`, where the next submit or the destructor joins it.
    // Neither list changes once stopping is set, apart from the destructor's taking.
    std::vector<std::thread> threads;
    std::vector<std::thread> retired;
  };
  static void run(const std::shared_ptr<Queue>& queue, const std::string& name,
                  std::chrono::milliseconds keep_alive);

  const std::size_t max_threads_;
  const std::string name_;
  const std::chrono::milliseconds keep_alive_;
  std::shared_ptr<Queue> queue_;
};

class AsyncRuntime {
 public:
  // `keep_alive` is how long an idle thread of either pool waits before it ends.
  explicit AsyncRuntime(std::size_t workers = 2, std::size_t blocking_threads = 4,
                        std::chrono::milliseconds keep_alive = kPoolThreadKeepAlive);

  // Runs `task` on a worker, detached; returns at once.
  void spawn(std::function<void()> task) { workers_.submit(std::move(task)); }

  // Runs `task` on a worker and waits for its result. Called on a worker it runs in
  // place, so a task can itself block on another without starving the pool.
  template <class F>
  auto block_on(F task) -> std::invoke_result_t<F> {
    if (workers_.on_pool_thread()) return task();
    return submit_to(workers_, std::move(task)).get();
  }

  // Runs `task` on the blocking pool; the future gives its result, or throws
  // std::future_error (broken_promise) when the task was dropped before it ran.
  template <class F>
  auto spawn_blocking(F task) -> std::future<std::invoke_result_t<F>> {
    if (drop_next_blocking_.exchange(false)) {
      // Destroyed unrun: the future reports the task as cancelled.
      std::packaged_task<std::invoke_result_t<F>()> dropped(std::move(task));
      return dropped.get_future();
    }
    return submit_to(blocking_, std::move(task));
  }

  // Test seam: the next task handed to `spawn_blocking` is dropped without running, so
  // a test can reach the path of a blocking task that was cancelled before it could
  // deliver. Nothing in the product calls it.
  void drop_next_blocking_task_for_testing() { drop_next_blocking_.store(true); }

 private:
  template <class F>
  static auto submit_to(ThreadPool& pool, F task) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto job = std::make_shared<std::packaged_task<R()>>(std::move(task));
    std::future<R> result = job->get_future();
    pool.submit([job] { (*job)(); });
    return result;
  }

  std::atomic<bool> drop_next_blocking_{false};
  // Declared in this order so that the blocking pool, which worker tasks may wait
  // on, is joined after the workers.
  ThreadPool blocking_;
  ThreadPool workers_;
};

// Starts `task` on the application's shared runtime, detached.
void spawn_on_runtime(const ShellHandle& app, std::function<void()> task);

}  // namespace vantrel
