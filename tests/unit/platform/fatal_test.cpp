#include "platform/fatal.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "platform/console.h"
#include "platform/thread.h"

namespace vantrel {
namespace {

TEST(Panic, DefaultHookPrintsTheStandardMessageAndAborts) {
  EXPECT_DEATH(panic("boom"), "thread 'main' panicked at .*fatal_test.cpp:[0-9]+:[0-9]+:\nboom");
}

TEST(Panic, HooksRunNewestFirstThenThePreviousOne) {
  EXPECT_DEATH(
      {
        PanicHook first = take_panic_hook();
        set_panic_hook([first](const PanicInfo& info) {
          print_stderr("hook A saw " + info.message.value_or("?"));
          // Handing on to the taken hook is what chains them; without this call the standard
          // message expected at the end would not be printed.
          first(info);
        });
        PanicHook second = take_panic_hook();
        set_panic_hook([second](const PanicInfo& info) {
          print_stderr("hook B saw " + info.message.value_or("?"));
          second(info);
        });
        panic("boom");
      },
      "hook B saw boom\nhook A saw boom\nthread 'main' panicked at .*\nboom");
}

TEST(Panic, NamedAndUnnamedThreads) {
  EXPECT_DEATH(
      {
        spawn_thread([] { panic("late"); }, std::string("vtl-update-scheduler"));
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
      },
      "thread 'vtl-update-scheduler' panicked at .*\nlate");
  EXPECT_DEATH(
      {
        spawn_thread([] { panic("anon"); });
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
      },
      "thread '<unnamed>' panicked at .*\nanon");
}

TEST(Panic, UncaughtExceptionTakesThePanicPath) {
  EXPECT_DEATH(
      {
        PanicHook prev = take_panic_hook();
        set_panic_hook([prev](const PanicInfo& info) {
          print_stderr("reported");
          prev(info);
        });
        std::thread([] { throw std::runtime_error("bad thing"); }).join();
      },
      "reported\nthread '<unnamed>' panicked at .*\nuncaught exception: bad thing");
}

TEST(Panic, APanicInsideAHookAbortsAtOnce) {
  EXPECT_DEATH(
      {
        set_panic_hook([](const PanicInfo&) { panic("again"); });
        panic("first");
      },
      "panicked while processing panic");
}

TEST(Threads, NamesAreKeptWholeForReports) {
  std::optional<std::string> seen;
  std::atomic<bool> done{false};
  spawn_thread(
      [&] {
        seen = current_thread_name();
        done = true;
      },
      std::string("a-rather-long-thread-name"));
  while (!done) std::this_thread::yield();
  EXPECT_EQ(seen, "a-rather-long-thread-name");
  EXPECT_EQ(current_thread_name(), "main");
  EXPECT_TRUE(is_main_thread());
}

}  // namespace
}  // namespace vantrel
