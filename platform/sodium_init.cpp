/*
 * Starts libsodium once, keeping sodium_init's status in a static, and panics on failure.
 */
#include "platform/sodium_init.h"

#include <sodium.h>

#include "platform/fatal.h"

namespace vantrel {

void ensure_sodium_initialised() {
  static const int status = sodium_init();
  if (status < 0) {
    panic("libsodium could not be initialised");
  }
}

}  // namespace vantrel
