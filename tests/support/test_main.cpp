// Shared main of the test programs. Death tests re-run the program, so threads that
// a test left behind cannot disturb the child. HTTPS requests run the built helper,
// since no test program lies beside one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "platform/http_testing.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTREL_TEST_LEAK_CHECK 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VANTREL_TEST_LEAK_CHECK 1
#endif
#ifdef VANTREL_TEST_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  vantrel::http_testing::set_fetch_program(VANTREL_FETCH_EXE);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int result = RUN_ALL_TESTS();
  // Detached threads the product starts (event senders, sweeps) may still be running;
  // the program ends as the product does, without running static destructors under
  // them. The leak check that would run at exit runs here instead.
#ifdef VANTREL_TEST_LEAK_CHECK
  if (__lsan_do_recoverable_leak_check() != 0 && result == 0) result = 1;
#endif
  std::fflush(nullptr);
  ::_exit(result);
}
