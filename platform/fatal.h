#pragma once
// Fatal errors. `panic` builds the panic information, runs the process-wide hook
// chain on the panicking thread and aborts the process; nothing unwinds, so no lock,
// flag or counter is left behind in a process that goes on running. An uncaught C++
// exception takes the same path (std::terminate is routed here).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/source_location.h"

namespace vantrel {

struct PanicLocation {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

struct PanicInfo {
  // The panic message; none when the payload was not a text (for example an
  // uncaught exception of a type that carries no message).
  std::optional<std::string> message;
  PanicLocation location;
};

using PanicHook = std::function<void(const PanicInfo&)>;

[[noreturn]] void panic(std::string_view message, SourceLocation where = SourceLocation::current());
[[noreturn]] void panic_with(PanicInfo info);

// The standard report on standard error:
//   thread '{name}' panicked at {file}:{line}:{column}:
//   {message}
// with "main" for the main thread and "<unnamed>" for a thread without a name.
void default_panic_hook(const PanicInfo& info);

// Removes the installed hook and returns it; the default hook is installed in its
// place. With `set_panic_hook` this builds a chain: a new hook owns the one it took
// and calls it last.
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);

}  // namespace vantrel
