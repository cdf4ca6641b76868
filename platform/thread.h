#pragma once
// Threads of the program. Every thread the program starts is detached and started
// here, so a thread that cannot be started ends the process the same way everywhere:
// a panic with "failed to spawn thread".
#include <functional>
#include <optional>
#include <string>

#include "platform/result.h"
#include "platform/source_location.h"

namespace vantrel {

// Starts `body` on a new detached thread. A name is kept whole for the program's
// own reports (`current_thread_name`); the kernel's copy is cut to 15 bytes.
void spawn_thread(std::function<void()> body, std::optional<std::string> name = std::nullopt,
                  SourceLocation where = SourceLocation::current());

// As `spawn_thread`, but a thread that cannot be started is an error with the
// system's text instead of a panic.
Result<void> try_spawn_thread(std::function<void()> body,
                              std::optional<std::string> name = std::nullopt);

// "main" on the process's main thread, the full name given to `spawn_thread`, or
// none for a thread started without a name (or not started by `spawn_thread`).
std::optional<std::string> current_thread_name();

bool is_main_thread();

}  // namespace vantrel
