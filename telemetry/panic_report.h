#pragma once
// Reporting of panics: the hook that `init_telemetry` installs on top of the
// process's panic hook. It sends an "$exception" report with a bounded wait and then
// calls the hook it replaced, so the usual message still reaches standard error.
#include <string>
#include <string_view>

#include "platform/fatal.h"
#include "telemetry/exception.h"

namespace vantrel {

// Replaces the user name after "/Users/", "/home/", "\Users\", "/users/" and "\users\"
// with "~"; the name ends at '/', '\', '"', '\'' or a line feed.
std::string scrub_user_dirs(std::string_view text);

// Keeps the useful tail of a source path: from the directory before the last "src"
// component, else the last two components; relative paths stay whole. '\' becomes '/'.
std::string shorten_source_path(std::string_view path);

// The report for a panic; `thread` is the thread text ("main", the name or "unnamed").
ExceptionReport panic_exception_report(const PanicInfo& info, std::string_view thread);

// The hook's body: builds and sends the report (not under CI), waiting at most about
// 2 seconds. Takes no lock that the panicking thread could hold.
void panic_report(const PanicInfo& info);

// Takes the current panic hook and installs one that runs `panic_report` and then the
// taken hook.
void install_panic_reporter();

}  // namespace vantrel
