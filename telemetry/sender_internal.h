#pragma once
// Shared between the senders and the panic reporter; not for other modules.
#include <string>

namespace vantrel::telemetry_internal {

// The bounded-wait send. With `fatal_on_spawn_failure` false a helper thread that
// cannot be started returns false instead of panicking (the panic path must still run
// the previous hook).
bool send_blocking_with(std::string body, bool fatal_on_spawn_failure);

}  // namespace vantrel::telemetry_internal
