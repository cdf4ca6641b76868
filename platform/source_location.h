#pragma once
// Where a call was written, captured at the call site. std::source_location needs a
// compiler builtin that clang 14 lacks, so clang builds take the same facts from the
// builtins it has.
#include <cstdint>
#if !defined(__clang__)
#include <source_location>
#endif

namespace vantrel {

struct SourceLocation {
  const char* file = "";
  std::uint32_t line = 0;
  std::uint32_t column = 0;

#if defined(__clang__)
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          int line = __builtin_LINE(),
                                          int column = __builtin_COLUMN()) {
    return SourceLocation{file, static_cast<std::uint32_t>(line),
                          static_cast<std::uint32_t>(column)};
  }
#else
  static constexpr SourceLocation current(
      std::source_location where = std::source_location::current()) {
    return SourceLocation{where.file_name(), where.line(), where.column()};
  }
#endif
  const char* file_name() const { return file; }
};

}  // namespace vantrel
