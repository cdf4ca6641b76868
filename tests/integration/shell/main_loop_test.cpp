// The GLib main loop's hand-over of posted closures between threads.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/linux/shell_backends.h"

namespace vantrel {
namespace {

// Runs the default context until `done` is set, at most `limit` long.
bool iterate_until(const std::atomic<bool>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done.load() && std::chrono::steady_clock::now() < deadline) {
    if (!g_main_context_iteration(nullptr, FALSE)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return done.load();
}

// What a thread wrote before it posted is what the closure reads on the loop's
// thread. GLib hands the closure over under a lock ThreadSanitizer cannot see, so
// under ThreadSanitizer this holds only while the loop declares the hand-over.
TEST(GlibMainLoop, APostedClosureSeesWhatThePosterWrote) {
  linux_shell::GlibMainLoop loop;
  int written = 0;  // plain memory: only the hand-over orders the two threads
  int seen = 0;
  std::atomic<bool> ran{false};
  std::thread poster([&] {
    written = 42;
    loop.post([&] {
      seen = written;
      ran.store(true);
    });
  });
  EXPECT_TRUE(iterate_until(ran, std::chrono::seconds(10)));
  poster.join();
  EXPECT_EQ(seen, 42);
}

}  // namespace
}  // namespace vantrel
