// The feedback link and its percent-encoding.
#include "core/feedback_link.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(PercentEncode, KeepsTheUnreservedSetAndEscapesEveryOtherByte) {
  // The last row is built with an explicit length of 3 so its embedded NUL is kept.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", ""},
      {"0.4.19", "0.4.19"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"1.0 beta", "1.0%20beta"},
      {"a/b+c%d", "a%2Fb%2Bc%25d"},
      {"\xC3\xBC", "%C3%BC"},
      {"?&=#", "%3F%26%3D%23"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
  };
  // Every byte outside the unreserved set becomes "%" plus two uppercase hex digits, including
  // NUL, DEL and 0xFF.
  for (const auto& [in, out] : rows) EXPECT_EQ(percent_encode(in), out) << in;
}

TEST(BuildFeedbackUrl, PutsTheParametersInOrderAndTheIdOnlyWhenGiven) {
  const std::string page(FEEDBACK_PAGE_URL);
  // A null id omits the parameter, an empty id leaves a trailing "id=", and each value is
  // percent-encoded in the order v, os, lang, id.
  EXPECT_EQ(build_feedback_url("0.4.19", "en", std::nullopt), page + "?v=0.4.19&os=macos&lang=en");
  EXPECT_EQ(build_feedback_url("0.4.19", "de", std::string()),
            page + "?v=0.4.19&os=macos&lang=de&id=");
  EXPECT_EQ(build_feedback_url("1.0 beta", "pt", "0f8fad5b-d9cb-469f-a165-70867728950e"),
            page + "?v=1.0%20beta&os=macos&lang=pt&id=0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(build_feedback_url("1", "e/n", "a+b"), page + "?v=1&os=macos&lang=e%2Fn&id=a%2Bb");
}

}  // namespace
}  // namespace vantrel
