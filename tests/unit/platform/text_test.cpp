/*
 * Checks the text helpers against fixed inputs: lossy UTF-8 repair and validity, trimming of
 * Unicode white space, counting and cutting by characters or bytes, ASCII-only case-insensitive
 * comparison, bounded unsigned decimal parsing and replace-all. Each test is plain calls with
 * expected values, with no state shared between them.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(Utf8, LossyConversionReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},              // truncated sequence: one replacement
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong: each byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x92\x80", "\xF0\x9F\x92\x80"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    // A string is valid exactly when lossy conversion leaves it unchanged, so one table checks
    // both functions.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode_whitespace(" \t\n x y \r\n"), "x y");
  EXPECT_EQ(trim_unicode_whitespace("\xC2\xA0x\xE3\x80\x80"), "x");
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x8B"
                                    "x"),
            "\xE2\x80\x8B"
            "x");  // zero width space
  EXPECT_EQ(trim_unicode_whitespace("   "), "");
  EXPECT_EQ(trim_unicode_whitespace("é"), "é");
}

TEST(Utf8, CountsAndCutsCharactersNotBytes) {
  EXPECT_EQ(utf8_char_count("Привет"), 6u);
  EXPECT_EQ(utf8_prefix_chars("Привет", 2), "Пр");
  EXPECT_EQ(utf8_prefix_chars("ab", 5), "ab");
  EXPECT_EQ(utf8_truncate_bytes("vtl-update-scheduler", 15), "vtl-update-sche");
  // Each é takes two bytes, and a 15-byte limit would split the eighth one, so the cut falls back
  // to 14 bytes, seven whole characters.
  EXPECT_EQ(utf8_truncate_bytes("ééééééééé", 15), "ééééééé");
}

TEST(Ascii, CaseInsensitiveEqualityIsAsciiOnlyAndWhole) {
  EXPECT_TRUE(ascii_equal_ignore_case("COM.APPLE.FINDER", "com.apple.finder"));
  EXPECT_FALSE(ascii_equal_ignore_case("com.apple.finder2", "com.apple.finder"));
  // Letters beyond ASCII are not folded, so accented capitals still compare unequal to their small
  // forms.
  EXPECT_FALSE(ascii_equal_ignore_case("ÉTÉ", "été"));
  EXPECT_TRUE(ascii_equal_ignore_case("", ""));
}

TEST(Decimal, UnsignedParsing) {
  const unsigned long long max32 = 4294967295ull;
  EXPECT_EQ(parse_unsigned_decimal("7", max32), 7u);
  EXPECT_EQ(parse_unsigned_decimal("+7", max32), 7u);
  EXPECT_EQ(parse_unsigned_decimal("4294967295", max32), max32);
  // One past the limit fails rather than wrapping around; spaces, hex, exponents and any sign
  // other than a single leading plus fail too.
  EXPECT_EQ(parse_unsigned_decimal("4294967296", max32), std::nullopt);
  for (const char* bad : {"", "+", "-1", "++1", "1 ", "abc", "1e3", "0x1"}) {
    EXPECT_EQ(parse_unsigned_decimal(bad, max32), std::nullopt) << bad;
  }
  // With the limit at the largest unsigned long long, the value one above it does not fit the type
  // at all and still yields none.
  EXPECT_EQ(parse_unsigned_decimal("18446744073709551615", ~0ull), ~0ull);
  EXPECT_EQ(parse_unsigned_decimal("18446744073709551616", ~0ull), std::nullopt);
}

TEST(Replace, EveryOccurrence) {
  EXPECT_EQ(replace_all("{count} and {count}", "{count}", "3"), "3 and 3");
  EXPECT_EQ(replace_all("none", "{x}", "y"), "none");
}

}  // namespace
}  // namespace vantrel
