/*
 * Table tests for the updater's version and timestamp checks. parse_semver and compare_semver are
 * held to semantic-versioning precedence, including build metadata, numeric identifiers and values
 * at the edge of 64 bits. check_rfc3339 is held to date-times that carry an offset. Each test
 * loops over literal cases and reports the failing text along with what was expected.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/linux/update_manifest.h"

namespace vantrel {
namespace {

// Parses a version the test expects to be valid. A parse failure is recorded with its error, and a
// default SemVer is returned so the loop goes on checking the other pairs.
SemVer v(const std::string& text) {
  auto parsed = parse_semver(text);
  EXPECT_TRUE(parsed.ok()) << text << ": " << (parsed.ok() ? "" : parsed.error());
  return parsed.ok() ? *parsed : SemVer{};
}

TEST(UpdaterSemVer, PrecedenceFollowsTheOrderOfTheSemanticVersioningExamples) {
  const std::vector<std::string> ascending = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                              "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                                              "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                                              "1.1.0",       "1.10.0",        "2.0.0",
                                              "10.0.0"};
  // Every ordered pair is compared, in both directions and each version with itself, so the
  // expected sign comes from list positions alone: index 2 ("1.0.0-alpha.beta") against index 1
  // ("1.0.0-alpha.1") must give 1.
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      int expected = i < j ? -1 : (i > j ? 1 : 0);
      int got = compare_semver(v(ascending[i]), v(ascending[j]));
      // Only the sign of compare_semver is checked: (got > 0) - (got < 0) maps any negative result
      // to -1 and any positive one to 1.
      EXPECT_EQ((got > 0) - (got < 0), expected) << ascending[i] << " vs " << ascending[j];
    }
  }
}

TEST(UpdaterSemVer, BuildMetadataDoesNotCountAndNumbersCompareAsNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // Each case gives the sign of comparing a with b. 18446744073709551615 is the largest 64-bit
  // unsigned value, and the 23-digit prerelease numbers go beyond it yet must still compare by
  // value.
  const Case cases[] = {
      {"1.0.0+build.1", "1.0.0+build.2", 0},
      {"1.0.0-rc.1+x", "1.0.0-rc.1", 0},
      {"1.0.0+001", "1.0.0", 0},
      {"1.0.0-2", "1.0.0-10", -1},           // numeric identifiers by value
      {"1.0.0-a10", "1.0.0-a9", -1},         // alphanumeric ones by ASCII
      {"1.0.0-999", "1.0.0-a", -1},          // numeric below alphanumeric
      {"1.0.0-Beta", "1.0.0-alpha", -1},     // upper case sorts first in ASCII
      {"1.0.0-1.2.3", "1.0.0-1.2.3.0", -1},  // more identifiers rank higher
      {"0.4.20", "0.4.19", 1},
      {"18446744073709551615.0.0", "18446744073709551614.9.9", 1},
      {"1.0.0-99999999999999999999999", "1.0.0-99999999999999999999998", 1},
  };
  for (const Case& c : cases) {
    int got = compare_semver(v(c.a), v(c.b));
    EXPECT_EQ((got > 0) - (got < 0), c.expected) << c.a << " vs " << c.b;
  }
}

TEST(UpdaterSemVer, RefusesWhatIsNotASemanticVersion) {
  // The refusals include empty identifiers ("1.2.3-", "a..b"), leading zeros in numeric parts,
  // characters outside [0-9A-Za-z-], surrounding spaces, a "v" prefix, and 18446744073709551616,
  // one past the 64-bit maximum.
  for (const char* text :
       {"",       "1",          "1.2",       "1.2.3.4",  "01.2.3",
        "1.02.3", "1.2.03",     "1.2.3-",    "1.2.3-01", "1.2.3-a..b",
        "1.2.3+", "1.2.3+a..b", "1.2.3-a_b", "1.2.3+é",  " 1.2.3",
        "1.2.3 ", "v1.2.3",     "V1.2.3",    "1.-2.3",   "18446744073709551616.0.0",
        "1.2.x",  "1.2.3-beta!"}) {
    EXPECT_FALSE(parse_semver(text).ok()) << "\"" << text << "\"";
  }
  // Leading zeros are fine in build metadata and in alphanumeric identifiers.
  for (const char* text : {"1.2.3+001", "1.2.3-0a", "1.2.3-0", "0.0.0", "1.2.3--"}) {
    // "1.2.3--" is accepted because a lone hyphen is a valid alphanumeric identifier.
    EXPECT_TRUE(parse_semver(text).ok()) << text;
  }
}

TEST(UpdaterRfc3339, AcceptsDateTimesWithAnOffsetOnly) {
  // The accepted forms cover lower-case "t" and "z", a space in place of "T", a leap day in 2024,
  // second 60 for a leap second, and nine fractional digits with a negative offset.
  for (const char* text : {"2026-12-16T15:58:00Z", "2026-12-16t15:58:00z", "2026-12-16 15:58:00Z",
                           "2024-02-29T00:00:00+01:00", "2026-12-31T23:59:60Z",
                           "2026-01-01T00:00:00.123456789-05:30"}) {
    EXPECT_TRUE(check_rfc3339(text).ok()) << text;
  }
  // The refusals cover a missing or colonless offset, month 13 or 0, 31 April, and 29 February in
  // 2023 and in 1900 (a century year not divisible by 400). They also cover hour 24, minute 60, a
  // dot with no digits, offset +24:00, a trailing space, a two-digit year and an unknown
  // separator.
  for (const char* text :
       {"", "2026-12-16", "2026-12-16T15:58:00", "2026-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
        "2026-04-31T00:00:00Z", "2026-00-10T00:00:00Z", "2026-12-16T24:00:00Z",
        "2026-12-16T15:60:00Z", "2026-12-16T15:58:00.Z", "2026-12-16T15:58:00+0100",
        "2026-12-16T15:58:00+24:00", "2026-12-16T15:58:00Z ", "26-12-16T15:58:00Z",
        "2026-12-16X15:58:00Z", "1900-02-29T00:00:00Z"}) {
    EXPECT_FALSE(check_rfc3339(text).ok()) << text;
  }
}

}  // namespace
}  // namespace vantrel
