#pragma once
// Checks for code that runs in a death-test child (EXPECT_EXIT): a failed check
// prints what failed and ends the child with status 1, which the parent reports.
#include <cstdio>
#include <cstdlib>

#define CHILD_CHECK(cond)                                                           \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::fflush(stderr);                                                          \
      std::_Exit(1);                                                                \
    }                                                                               \
  } while (0)
