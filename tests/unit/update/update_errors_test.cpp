// Feed failure classes, updater error categories, the menu message and the version
// test, as tables.
#include "app/update/update_errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstring>

#include "app/feeds/fetch_errors.h"
#include "app/update/lowercase.h"
#include "platform/process.h"
#include "tests/support/temp_dir.h"

namespace vantrel {
namespace {

// Runs the error-text helpers against tables of input and expected result.
// classify_feed_fetch_error turns a feed failure message into a class. classify_update_error and
// user_friendly_update_error lower-case updater error text and look for needles in it, and the
// second of these turns the match into a menu message. version_matches compares an offered version
// with the signed one. Each failing row prints its input in quotes, so an empty or space-padded
// input can still be seen.
TEST(ClassifyFeedFetchError, Table) {
  // The curl rows fix how the exit number is read. Leading zeros and a plus sign are accepted. A
  // trailing or doubled space, a bare sign, a minus, letters, eleven digits, or a number that only
  // wraps round to 28 all give "other". Every prefix is matched case-sensitively, and "release:"
  // alone is enough for bad_release.
  const std::vector<std::pair<std::string, std::string_view>> cases{
      {"curl exit 28", "timeout"},
      {"curl exit 6", "dns"},
      {"curl exit 5", "dns"},
      {"curl exit 60", "tls"},
      {"curl exit 35", "tls"},
      {"curl exit 51", "tls"},
      {"curl exit 58", "tls"},
      {"curl exit 22", "http_error"},
      {"curl exit 7", "connect"},
      {"curl exit 028", "timeout"},
      {"curl exit +28", "timeout"},
      {"curl exit 0000000000000028", "timeout"},
      {"curl exit 28 ", "other"},
      {"curl exit  28", "other"},
      {"curl exit ", "other"},
      {"curl exit", "other"},
      {"curl exit -", "other"},
      {"curl exit +", "other"},
      {"curl exit 10000000028", "other"},  // eleven digits: beyond 32 bits
      {"curl exit 4294967324", "other"},   // 28 modulo 2^32
      {"curl exit 2147483647", "other"},
      {"curl exit -2147483648", "other"},
      {"curl exit 56", "other"},
      {"curl exit -1", "other"},
      {"curl exit -28", "other"},
      {"curl exit 2a", "other"},
      {"Curl exit 28", "other"},
      {"curl: No such file or directory", "other"},
      {"utf8: invalid byte", "other"},
      {"not a manifest", "not_manifest"},
      {"Not a manifest", "other"},
      {"not a manifest.", "other"},
      {"release:", "bad_release"},
      {"release: no signature", "bad_release"},
      {"release: issued counter is in the future", "bad_release"},
      {"Release: no signature", "other"},
      {"", "other"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(classify_feed_fetch_error(text), expected) << '"' << text << '"';
  }
}

TEST(ClassifyUpdateError, Table) {
  // Case is ignored and needles may stand anywhere in the text. Where a text holds needles of two
  // categories, the rows fix which one wins. For example, "Signature mismatch on network download"
  // is signature_invalid, while "Permission denied while checking the signature" is
  // permission_denied. The strerror rows tie the needles to the platform's own message text.
  const std::vector<std::pair<std::string, std::string_view>> cases{
      {std::strerror(EACCES), "permission_denied"},
      {"EACCES while replacing the bundle", "permission_denied"},
      {"Verify signature error: bad key", "signature_invalid"},
      {"MINISIGN: could not decode", "signature_invalid"},
      {"Could not fetch a valid release JSON from the remote", "network"},
      {"Network error: reset", "network"},
      {"curl: Timeout was reached", "network"},
      {"CONNECTION refused", "network"},
      {std::strerror(ENOSPC), "disk_space"},
      {"no DISK left", "disk_space"},
      {"unknown namespace", "disk_space"},  // needles stand anywhere
      {"bundle LOCKED", "file_locked"},
      {"text file in use", "file_locked"},
      {"EBUSY", "file_locked"},
      {"NOT FOUND", "not_found"},
      {"enoent: bundle", "not_found"},
      {"Signature mismatch on network download", "signature_invalid"},
      {"Permission denied while checking the signature", "permission_denied"},
      {"Denied: signature", "permission_denied"},
      {"LOC\u212AED", "file_locked"},  // KELVIN SIGN lower-cases to "k"
      {"\u00c9CHEC R\u00c9SEAU: NETWORK", "network"},
      {"\u0130n use", "other"},  // U+0130 lower-cases to "i" and U+0307
      {"\xff\xfe not found", "not_found"},
      {"something else", "other"},
      {"", "other"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(classify_update_error(text), expected) << '"' << text << '"';
  }
}

// The mapping is full, not one code point to one. U+0130 becomes two code points, "i" then U+0307,
// and the title-case U+01C5 becomes U+01C6.
TEST(ClassifyUpdateError, FullUnicodeLowerCasing) {
  EXPECT_EQ(unicode_lowercase("PERMISSION \u0130 \u03a3 \u212a \u01c5"),
            "permission i\u0307 \u03c3 k \u01c6");
}

TEST(ClassifyUpdateError, LowerCasingIgnoresTheProcessLocale) {
  // In a Turkish locale a locale-aware lower-casing (g_utf8_strdown among them)
  // turns "I" into a dotless i and misses every needle with an "i" in it. The locale
  // is compiled into a temporary directory, as the machine may have none installed.
  const testing::TempDir dir;
  // localedef compiles the locale into the temporary directory, and setting LOCPATH below makes
  // setlocale look for it there.
  const auto built = command_output(
      "localedef", {"-i", "tr_TR", "-f", "UTF-8", (dir.path() / "tr_TR.UTF-8").string()});
  // Either no result or a nonzero exit means the locale could not be built, so the test is skipped
  // rather than failed.
  if (!built || built->exit_code != 0) {
    GTEST_SKIP() << "cannot build a Turkish locale here";
  }
  const testing::ScopedEnv locpath("LOCPATH", dir.path().string());
  // Copied into a string because the text setlocale returns can be overwritten by the next
  // setlocale call.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  ASSERT_NE(std::setlocale(LC_ALL, "tr_TR.UTF-8"), nullptr);
  EXPECT_EQ(classify_update_error("PERMISSION DENIED"), "permission_denied");
  EXPECT_EQ(classify_update_error("VERIFY FAILED"), "signature_invalid");
  EXPECT_EQ(user_friendly_update_error("DISK FULL"), "Insufficient disk space");
  // Puts the saved locale back so later tests in the process run under it.
  std::setlocale(LC_ALL, saved.c_str());
}

TEST(UserFriendlyUpdateError, Table) {
  const std::string thirty = "abcdefghijklmnopqrstuvwxyz0123";
  const std::string two_byte_40 = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "\u00e9";
    return s;
  }();
  // Unmatched text is cut to 30 characters, not bytes. Thirty letters are kept whole, while
  // thirty-one give the first 30 plus "...". Forty two-byte characters keep 60 bytes, which is 30
  // characters. An invalid byte becomes U+FFFD.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"network", "Network error"},
      {std::strerror(ENOSPC), "Insufficient disk space"},
      {"404 Not Found", "Update file not found"},
      {"file is locked", "File locked - close other instances"},
      {"Operation not permitted: access denied", "Permission denied"},
      {"minisign: bad signature", "Signature verification failed"},
      {thirty, "Failed: " + thirty},
      {thirty + "4", "Failed: " + thirty + "..."},
      {"", "Failed: "},
      {two_byte_40, "Failed: " + two_byte_40.substr(0, 60) + "..."},
      {"Unexpected Status Code", "Failed: Unexpected Status Code"},  // case kept as given
      {"bad \xff", "Failed: bad \uFFFD"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(user_friendly_update_error(text), expected) << '"' << text << '"';
  }
}

TEST(VersionMatches, Table) {
  const std::optional<std::string> signed_version = "1.2.3";
  // Any number of leading lowercase "v" is allowed before an exact match, so "vv1.2.3" matches.
  // "V1.2.3", padded text and "1.2.03" do not.
  const std::vector<std::pair<std::string, bool>> cases{
      {"1.2.3", true},   {"v1.2.3", true},  {"vv1.2.3", true}, {"V1.2.3", false}, {"1.2.3 ", false},
      {" 1.2.3", false}, {"1.2.03", false}, {"1.2", false},    {"", false},
  };
  for (const auto& [offered, expected] : cases) {
    EXPECT_EQ(version_matches(signed_version, offered), expected) << offered;
  }
  // Without a signed version nothing matches, not even an empty offer.
  EXPECT_FALSE(version_matches(std::nullopt, "1.2.3"));
  EXPECT_FALSE(version_matches(std::nullopt, ""));
}

}  // namespace
}  // namespace vantrel
