/*
 * Flushes all C stdio output streams, then ends without exit handlers.
 */
#include "platform/exit.h"

#include <unistd.h>

#include <cstdio>

namespace vantrel {

void exit_process(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace vantrel
