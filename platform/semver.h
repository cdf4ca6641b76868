#pragma once
// Semantic versions 2.0.0: the one reader of version texts, for the configured
// package version and for the versions that update manifests offer.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace vantrel {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // the dot-separated identifiers after '-'
  std::string build;                     // after '+'; ignored by precedence
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]" as semantic versioning 2.0.0 writes it: numbers
// without leading zeros, identifiers of ASCII letters, digits and '-', numeric
// pre-release identifiers without leading zeros. An error says what is wrong.
Result<SemVer> parse_semver(std::string_view text);

// Negative, zero or positive as `a` has lower, equal or higher precedence than `b`.
// Build metadata does not count.
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace vantrel
