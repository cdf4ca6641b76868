/*
 * Parses semantic version texts into SemVer and orders them by precedence. parse_semver first
 * takes off the build metadata after the first '+', then the pre-release after the first '-' of
 * what remains. It splits the rest into exactly three numbers, and each part's helper returns an
 * Error whose text names that part. compare_semver compares the three numbers, then the
 * pre-release identifiers one by one, then their counts.
 */
#include "platform/semver.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace vantrel {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

// Empty pieces are kept, so "1..2" gives "1", "", "2", and an empty text gives one empty piece.
// Callers refuse these as a missing number or an empty identifier.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

Result<std::uint64_t> parse_version_number(std::string_view text, std::string_view what) {
  if (!all_digits(text)) return Error{std::string(what) + " is not a number"};
  if (text.size() > 1 && text[0] == '0') {
    return Error{std::string(what) + " has a leading zero"};
  }
  std::uint64_t value = 0;
  for (char c : text) {
    auto digit = static_cast<std::uint64_t>(c - '0');
    // The check runs before multiplying: value*10+digit fits in 64 bits only while value <=
    // (UINT64_MAX - digit)/10. So 18446744073709551615 parses, and 18446744073709551616 is too
    // large.
    if (value > (UINT64_MAX - digit) / 10) return Error{std::string(what) + " is too large"};
    value = value * 10 + digit;
  }
  return value;
}

Result<void> check_identifiers(std::string_view text, bool pre_release) {
  const char* what = pre_release ? "pre-release" : "build metadata";
  for (std::string_view id : split(text, '.')) {
    if (id.empty()) return Error{std::string("empty ") + what + " identifier"};
    if (!std::all_of(id.begin(), id.end(), is_identifier_char)) {
      return Error{std::string("invalid character in ") + what};
    }
    // Only all-digit identifiers count as numeric, so "01" is refused, while "0a" or "-01" passes
    // as alphanumeric.
    if (pre_release && id.size() > 1 && id[0] == '0' && all_digits(id)) {
      return Error{"numeric pre-release identifier has a leading zero"};
    }
  }
  return ok_result();
}

// Numeric identifiers have no leading zeros, so the longer one is the larger.
int compare_numeric(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

// A numeric identifier ranks below an alphanumeric one. Two alphanumeric identifiers compare as
// ASCII bytes, so "alpha" < "beta" and "Beta" < "alpha".
int compare_identifier(std::string_view a, std::string_view b) {
  bool a_num = all_digits(a);
  bool b_num = all_digits(b);
  if (a_num && b_num) return compare_numeric(a, b);
  if (a_num != b_num) return a_num ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

template <class T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  if (text.empty()) return Error{"empty version"};
  // Build metadata comes off first because it may hold '-'; in "1.0.0+build-5" the dash belongs to
  // the build.
  std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    auto checked = check_identifiers(build, false);
    if (!checked) return Error{checked.error()};
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  // The first '-' starts the pre-release and later dashes stay inside it, so "1.0.0-rc-1" has the
  // single identifier "rc-1".
  std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    std::string_view pre = text.substr(dash + 1);
    auto checked = check_identifiers(pre, true);
    if (!checked) return Error{checked.error()};
    for (std::string_view id : split(pre, '.')) v.pre_release.emplace_back(id);
    text = text.substr(0, dash);
  }
  std::vector<std::string_view> numbers = split(text, '.');
  if (numbers.size() != 3) return Error{"expected MAJOR.MINOR.PATCH"};
  auto major = parse_version_number(numbers[0], "major version");
  if (!major) return Error{major.error()};
  auto minor = parse_version_number(numbers[1], "minor version");
  if (!minor) return Error{minor.error()};
  auto patch = parse_version_number(numbers[2], "patch version");
  if (!patch) return Error{patch.error()};
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  if (int c = three_way(a.major, b.major)) return c;
  if (int c = three_way(a.minor, b.minor)) return c;
  if (int c = three_way(a.patch, b.patch)) return c;
  // A pre-release ranks below the release itself.
  if (a.pre_release.empty() != b.pre_release.empty()) return a.pre_release.empty() ? 1 : -1;
  std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (int c = compare_identifier(a.pre_release[i], b.pre_release[i])) return c;
  }
  // When the shared identifiers are equal, the longer list ranks higher: 1.0.0-alpha <
  // 1.0.0-alpha.1.
  return three_way(a.pre_release.size(), b.pre_release.size());
}

}  // namespace vantrel
