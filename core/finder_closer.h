#pragma once
// Closes the Finder's windows through AppleScript while a sweep runs, and counts them.
// Nothing here can fail or hold up the sweep beyond the collection's 2-second bound:
// every failure is a count of 0 without a console line. Where osascript does not
// exist (Linux) the closer never starts and the count is 0.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace vantrel {

inline constexpr std::string_view FINDER_CLOSER_PROGRAM = "/usr/bin/osascript";

inline constexpr std::string_view FINDER_CLOSE_SCRIPT =
    "with timeout of 2 seconds\n"
    "\tif application \"Finder\" is running then\n"
    "\t\ttell application \"Finder\"\n"
    "\t\t\tset n to count of windows\n"
    "\t\t\tclose every window\n"
    "\t\t\treturn n\n"
    "\t\tend tell\n"
    "\tend if\n"
    "end timeout\n"
    "return 0";

// The started child, or nothing when it could not be started.
struct FinderCloser {
  std::optional<Child> child;
};

// Starts `program -e FINDER_CLOSE_SCRIPT` without waiting. A start failure is
// dropped: the closer then holds nothing.
FinderCloser start_finder_closer(const std::string& program = std::string(FINDER_CLOSER_PROGRAM));

// Waits at most 2 seconds from now for the child and turns its output into the number
// of closed windows; 0 on every failure. Writes the Finder line when above 0. A child
// still running at the bound is stopped and reaped rather than left behind.
std::uint64_t collect_finder_windows(FinderCloser closer);

// The count in the child's output: white space trimmed from both ends, then an
// unsigned 64-bit decimal with an optional single '+'. 0 for anything else and for
// output that is not UTF-8.
std::uint64_t parse_finder_output(std::string_view output);

}  // namespace vantrel
