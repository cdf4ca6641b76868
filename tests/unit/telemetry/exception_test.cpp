/*
 * Tests build_exception_event, which turns an ExceptionReport into an event named $exception. In
 * that event's properties, the report's own properties come first, then the exception list and
 * issue keys, then the standard properties. The fixture calls ensure_test_telemetry in SetUp, so a
 * configuration exists before any event is built. The tests read the ordered JSON back and compare
 * either the leading properties as one compact text or single keys. The parametrised suite checks
 * how the exception value is cut: after 200 characters counted per code point, not per byte, with
 * an ellipsis appended only when something was cut.
 */
#include "telemetry/exception.h"

#include <gtest/gtest.h>

#include "tests/support/telemetry_testing.h"
#include "tests/support/temp_dir.h"

namespace vantrel {
namespace {

using json = nlohmann::ordered_json;

// The properties before the standard ones, as one compact text.
std::string leading_properties(const json& payload, std::size_t count) {
  json out = json::object();
  const json& props = payload["properties"];
  // ordered_json keeps insertion order, so this walk collects the first count keys as they were
  // built. A count larger than the object returns every key.
  for (auto it = props.begin(); it != props.end() && out.size() < count; ++it) {
    out[it.key()] = it.value();
  }
  return out.dump();
}

class ExceptionEvent : public ::testing::Test {
 protected:
  // Sets up the shared test configuration before each test, because building an event relies on
  // it.
  void SetUp() override { telemetry_testing::ensure_test_telemetry(); }
};

TEST_F(ExceptionEvent, FailedUpdateReport) {
  std::optional<json> payload = build_exception_event(update_failed_report("network"));
  ASSERT_TRUE(payload);
  EXPECT_EQ((*payload)["event"], "$exception");
  // The six leading keys are category, taken from the report's own properties, then the exception
  // list, exception_handled, the issue name, the fingerprint and the level built from the report.
  EXPECT_EQ(
      leading_properties(*payload, 6),
      R"({"category":"network","$exception_list":[{"type":"update_failed","value":"network",)"
      R"("mechanism":{"handled":true,"synthetic":false},"stacktrace":{"type":"raw","frames":[)"
      R"({"platform":"custom","lang":"cpp","function":"update_failed","in_app":true,)"
      R"("resolved":true}]}}],"exception_handled":true,"$issue_name":"update_failed",)"
      R"("$exception_fingerprint":"update_failed:network","$exception_level":"error"})");
  // Six keys from the report plus the seven standard keys that payload_test.cpp lists in
  // kStandardKeys.
  EXPECT_EQ((*payload)["properties"].size(), 6u + 7u);
}

TEST_F(ExceptionEvent, FrameWithFileAndLineAndReportWithoutOptionalKeys) {
  ExceptionReport report;
  report.message = "m";
  report.kind = "k";
  report.handled = false;
  report.frame = ExceptionFrame{"f", "core/sweep.cpp", 12};
  std::optional<json> payload = build_exception_event(report);
  ASSERT_TRUE(payload);
  // A frame that has a file and line adds filename and lineno after resolved. This report sets no
  // fingerprint and no level, so only three keys come before the standard ones.
  EXPECT_EQ(leading_properties(*payload, 3),
            R"({"$exception_list":[{"type":"k","value":"m","mechanism":{"handled":false,)"
            R"("synthetic":false},"stacktrace":{"type":"raw","frames":[{"platform":"custom",)"
            R"("lang":"cpp","function":"f","in_app":true,"resolved":true,)"
            R"("filename":"core/sweep.cpp","lineno":12}]}}],"exception_handled":false,)"
            R"("$issue_name":"k"})");
  // Unset optional fields are left out entirely rather than written as null.
  EXPECT_FALSE((*payload)["properties"].contains("$exception_fingerprint"));
  EXPECT_FALSE((*payload)["properties"].contains("$exception_level"));
}

TEST_F(ExceptionEvent, ReportWithoutFrameIsSynthetic) {
  ExceptionReport report;
  report.message = "m";
  report.kind = "k";
  report.level = "error";
  std::optional<json> payload = build_exception_event(report);
  ASSERT_TRUE(payload);
  const json& exception = (*payload)["properties"]["$exception_list"][0];
  // With no frame, the mechanism is marked synthetic and the stacktrace key is not written at all.
  EXPECT_EQ(exception["mechanism"]["synthetic"], true);
  EXPECT_FALSE(exception.contains("stacktrace"));
  EXPECT_EQ((*payload)["properties"]["$exception_level"], "error");
}

TEST_F(ExceptionEvent, ReportPropertiesComeFirstAndMergeWithLaterKeys) {
  ExceptionReport report = update_failed_report("signature");
  report.properties.push_back({"$issue_name", "mine"});
  report.properties.push_back({"channel", "beta"});
  std::optional<json> payload = build_exception_event(report);
  ASSERT_TRUE(payload);
  const json& props = (*payload)["properties"];
  auto it = props.begin();
  EXPECT_EQ(it.key(), "category");
  ++it;
  // The caller's $issue_name keeps the second place it was given, but the built value
  // "update_failed" replaces "mine".
  EXPECT_EQ(it.key(), "$issue_name");
  EXPECT_EQ(it.value(), "update_failed");
  ++it;
  EXPECT_EQ(it.key(), "channel");
  // The standard channel value overrides the caller's "beta", and the key stays where the caller
  // put it.
  EXPECT_EQ(it.value(), "desktop");
  ++it;
  EXPECT_EQ(it.key(), "$exception_list");
}

struct ValueCase {
  const char* name;
  std::string message;
  std::string value;
};

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Reuses the ExceptionEvent SetUp so that every parametrised case has a configuration.
class ExceptionValue : public ExceptionEvent, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(ExceptionValue, IsCutAfter200Characters) {
  ExceptionReport report;
  report.message = GetParam().message;
  report.kind = "k";
  std::optional<json> payload = build_exception_event(report);
  ASSERT_TRUE(payload);
  EXPECT_EQ((*payload)["properties"]["$exception_list"][0]["value"], GetParam().value);
}

// 200 'x' pass unchanged and 201 become 200 plus U+2026. Two-byte and four-byte characters each
// count as one, so 250 four-byte characters (1000 bytes) are cut to 200 of them plus the ellipsis.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExceptionValue,
    ::testing::Values(
        ValueCase{"empty", "", ""}, ValueCase{"ascii_200", repeat("x", 200), repeat("x", 200)},
        ValueCase{"ascii_201", repeat("x", 201), repeat("x", 200) + "\u2026"},
        ValueCase{"cyrillic_200", repeat("\u0436", 200), repeat("\u0436", 200)},
        ValueCase{"cyrillic_201", repeat("\u0436", 201), repeat("\u0436", 200) + "\u2026"},
        ValueCase{"emoji_250", repeat("\U0001F480", 250), repeat("\U0001F480", 200) + "\u2026"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace vantrel
