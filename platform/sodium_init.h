#pragma once

namespace vantrel {

// Initialises libsodium once per process; thread-safe. A library that cannot start
// its random source is a fatal error.
void ensure_sodium_initialised();

}  // namespace vantrel
