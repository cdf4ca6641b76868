#include "platform/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/fake_shell.h"

namespace vantrel {
namespace {

// The threads of this process that carry `name`.
std::size_t threads_named(const std::string& name) {
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

TEST(AsyncRuntimeTest, StartsThreadsOnlyForWorkNoIdleThreadCanTake) {
  // Counted from what the process holds already, should another test's runtime linger.
  const std::size_t workers = threads_named("vtl-worker");
  const std::size_t blocking = threads_named("vtl-blocking");
  AsyncRuntime runtime(2, 4);
  EXPECT_EQ(threads_named("vtl-worker"), workers);
  EXPECT_EQ(threads_named("vtl-blocking"), blocking);

  // One task after another mostly finds the first thread idle again; a thread may be
  // added while the one before is still between two tasks, never past the maximum.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(runtime.block_on([i] { return i; }), i);
    EXPECT_EQ(runtime.spawn_blocking([i] { return i; }).get(), i);
  }
  EXPECT_GE(threads_named("vtl-worker"), workers + 1);
  EXPECT_LE(threads_named("vtl-worker"), workers + 2);
  EXPECT_GE(threads_named("vtl-blocking"), blocking + 1);

  // Four blocking tasks that each wait for all four to have started: the pool must
  // grow to its full size, and no further.
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  bool give_up = false;
  std::vector<std::future<void>> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(runtime.spawn_blocking([&] {
      std::unique_lock<std::mutex> lock(mutex);
      ++running;
      changed.notify_all();
      changed.wait(lock, [&] { return running == 4 || give_up; });
    }));
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return running == 4; }))
        << "the blocking pool ran " << running << " tasks at once, not four";
    give_up = true;
  }
  changed.notify_all();
  for (auto& w : waiting) w.get();
  EXPECT_EQ(runtime.spawn_blocking([] { return 1; }).get(), 1);
  EXPECT_EQ(threads_named("vtl-blocking"), blocking + 4);
}

// Waits, within a bound that only a fault reaches, until `name` has at most `count`
// threads.
bool threads_named_drop_to(const std::string& name, std::size_t count) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (threads_named(name) > count) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(ThreadPoolTest, AnIdleThreadEndsAfterTheKeepAliveAndLaterWorkStartsAnother) {
  ThreadPool pool(2, "vtl-test-idle", std::chrono::milliseconds(20));
  for (int round = 0; round < 3; ++round) {
    std::promise<std::size_t> seen;
    pool.submit([&seen] { seen.set_value(threads_named("vtl-test-idle")); });
    auto result = seen.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "round " << round << ": the task never ran";
    EXPECT_EQ(result.get(), 1u) << "round " << round;
    EXPECT_TRUE(threads_named_drop_to("vtl-test-idle", 0))
        << "round " << round << ": the idle thread did not end";
  }
}

TEST(ThreadPoolTest, NoTaskIsLostWhenAThreadRetiresAsWorkArrives) {
  // Pauses between tasks around the keep-alive, so that a submit often meets the
  // thread in the middle of giving up.
  const auto keep_alive = std::chrono::milliseconds(1);
  const auto pause = [](int i) { return std::chrono::microseconds(250) * (i % 9); };
  {
    ThreadPool pool(1, "vtl-test-race", keep_alive);
    for (int i = 0; i < 1500; ++i) {
      std::this_thread::sleep_for(pause(i));
      std::promise<void> ran;
      pool.submit([&ran] { ran.set_value(); });
      ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready)
          << "task " << i << " was lost";
    }
  }
  // The same with the pool destroyed right after, while its thread may be retiring.
  for (int i = 0; i < 200; ++i) {
    std::atomic<bool> ran{false};
    {
      ThreadPool pool(2, "vtl-test-race", keep_alive);
      pool.submit([&ran] { ran.store(true); });
      std::this_thread::sleep_for(pause(i));
    }
    ASSERT_TRUE(ran.load()) << "pool " << i;
  }
}

TEST(AsyncRuntimeTest, BothPoolsLetIdleThreadsGo) {
  const std::size_t workers = threads_named("vtl-worker");
  const std::size_t blocking = threads_named("vtl-blocking");
  AsyncRuntime runtime(2, 4, std::chrono::milliseconds(20));
  EXPECT_EQ(runtime.block_on([&runtime] { return runtime.spawn_blocking([] { return 3; }).get(); }),
            3);
  EXPECT_TRUE(threads_named_drop_to("vtl-worker", workers));
  EXPECT_TRUE(threads_named_drop_to("vtl-blocking", blocking));
  EXPECT_EQ(runtime.block_on([] { return 4; }), 4);
  EXPECT_EQ(runtime.spawn_blocking([] { return 5; }).get(), 5);
}

TEST(AsyncRuntimeTest, BlockOnReturnsTheTaskResultAlsoWhenNested) {
  AsyncRuntime runtime(1, 1);
  EXPECT_EQ(runtime.block_on([] { return 41 + 1; }), 42);
  // With a single worker, a task that blocks on another would starve the pool if the
  // inner one were queued behind it.
  EXPECT_EQ(runtime.block_on([&runtime] { return runtime.block_on([] { return 7; }) * 2; }), 14);
}

TEST(AsyncRuntimeTest, BlockingWorkDoesNotHoldUpTheWorkers) {
  AsyncRuntime runtime(1, 2);
  std::latch release(1);
  auto slow = runtime.spawn_blocking([&release] {
    release.wait();
    return std::string("done");
  });
  // The worker is free while the blocking pool waits.
  EXPECT_EQ(runtime.block_on([] { return 5; }), 5);
  release.count_down();
  EXPECT_EQ(slow.get(), "done");
  // A worker task may await blocking work.
  EXPECT_EQ(runtime.block_on([&runtime] { return runtime.spawn_blocking([] { return 3; }).get(); }),
            3);
}

TEST(AsyncRuntimeTest, SpawnedTasksAllRunBeforeTheRuntimeIsGone) {
  std::atomic<int> ran{0};
  auto shell = fake::make_fake_shell({});
  {
    auto runtime = std::make_shared<AsyncRuntime>(2, 1);
    shell.services->runtime = runtime;
    for (int i = 0; i < 100; ++i) spawn_on_runtime(shell.handle, [&ran] { ran.fetch_add(1); });
    shell.services->runtime.reset();
  }
  EXPECT_EQ(ran.load(), 100);
}

TEST(AsyncRuntimeTest, TitleChangesFromManyThreadsAreAllPosted) {
  auto shell = fake::make_fake_shell({menu_item_new("check_updates", "Check")});
  {
    AsyncRuntime runtime(4, 1);
    std::vector<std::future<void>> done;
    for (int i = 0; i < 8; ++i) {
      done.push_back(runtime.spawn_blocking([&shell, i] {
        shell.handle.tray_get_item("check_updates").set_title("title " + std::to_string(i));
      }));
    }
    for (auto& d : done) d.get();
  }
  EXPECT_EQ(shell.tray->changes().size(), 8u);
}

TEST(AsyncRuntimeTest, ATaskMayReleaseTheLastHoldOnItsRuntime) {
  std::promise<void> let_go;
  std::shared_future<void> dropped = let_go.get_future().share();
  std::promise<void> released;
  auto runtime = std::make_shared<AsyncRuntime>(2, 1);
  runtime->spawn([hold = runtime, dropped, &released]() mutable {
    dropped.wait();
    // This task now holds the only reference; the runtime is destroyed on its own
    // worker when the task goes, and must not try to join that thread.
    hold.reset();
    released.set_value();
  });
  runtime.reset();
  let_go.set_value();
  ASSERT_EQ(released.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace vantrel
