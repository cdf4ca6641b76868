#include "core/finder_closer.h"

#include <chrono>
#include <cstddef>
#include <limits>

#include "platform/console.h"
#include "platform/text.h"

namespace vantrel {

namespace {
constexpr auto COLLECT_BOUND = std::chrono::milliseconds(2000);
// The script prints one number; a closer that writes more is killed, not buffered.
constexpr std::size_t COLLECT_MAX_OUTPUT = 64 * 1024;
}  // namespace

FinderCloser start_finder_closer(const std::string& program) {
  FinderCloser closer;
  auto child = Child::spawn(program, {"-e", std::string(FINDER_CLOSE_SCRIPT)});
  if (child) closer.child.emplace(std::move(child).value());
  return closer;
}

std::uint64_t parse_finder_output(std::string_view output) {
  if (!is_valid_utf8(output)) return 0;
  auto value = parse_unsigned_decimal(trim_unicode_whitespace(output),
                                      std::numeric_limits<std::uint64_t>::max());
  return value ? static_cast<std::uint64_t>(*value) : 0;
}

std::uint64_t collect_finder_windows(FinderCloser closer) {
  if (!closer.child) return 0;
  // The bound starts now, not when the child was started: the script has had the
  // whole application part of the sweep to finish.
  auto output = closer.child->collect(COLLECT_BOUND, COLLECT_MAX_OUTPUT);
  std::uint64_t windows = 0;
  if (output && output->exit_code == 0) windows = parse_finder_output(output->out);
  if (windows > 0) {
    print_stderr("🗂️ Closed " + std::to_string(windows) + " Finder window(s).");
  }
  return windows;
}

}  // namespace vantrel
