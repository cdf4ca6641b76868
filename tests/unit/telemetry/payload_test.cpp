/*
 * Tests building and finishing event payloads. build_payload wraps an event name and caller
 * properties into ordered JSON with api_key, event, distinct_id, properties and timestamp, and
 * puts caller keys ahead of the seven standard keys. finalize_body then adds signed_state to the
 * properties and sent_at after the timestamp, and returns compact text. The Payload fixture sets
 * up the shared configuration first. The case with no configuration runs in a death-test child,
 * since this process cannot unset it. Time formatting and the wall clock are checked at fixed
 * values and limits.
 */
#include "telemetry/payload.h"

#include <gtest/gtest.h>

#include "platform/build_settings.h"
#include "tests/support/telemetry_testing.h"
#include "tests/unit/telemetry/child_check.h"

namespace vantrel {
namespace {

using json = nlohmann::ordered_json;

std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The order matters, because keys_of comparisons check the sequence, not just the set.
const std::vector<std::string> kStandardKeys = {"$process_person_profile",
                                                "app_version",
                                                "channel",
                                                "$os",
                                                "id_ephemeral",
                                                "$lib",
                                                "$lib_version"};

class Payload : public ::testing::Test {
 protected:
  // Keeps the configuration so that the expected distinct id and id_ephemeral follow whatever was
  // set, rather than fixed values.
  void SetUp() override { config_ = &telemetry_testing::ensure_test_telemetry(); }
  const TelemetryConfig* config_ = nullptr;
};

TEST_F(Payload, EventWithoutPropertiesHasTheFrameAndTheStandardProperties) {
  std::optional<json> payload = build_payload("app_launched", {});
  ASSERT_TRUE(payload);
  EXPECT_EQ(keys_of(*payload), (std::vector<std::string>{"api_key", "event", "distinct_id",
                                                         "properties", "timestamp"}));
  EXPECT_EQ((*payload)["api_key"], std::string(settings::telemetry_key));
  EXPECT_EQ((*payload)["event"], "app_launched");
  EXPECT_EQ((*payload)["distinct_id"], config_->distinct_id);
  const json& props = (*payload)["properties"];
  EXPECT_EQ(keys_of(props), kStandardKeys);
  EXPECT_EQ(props["$process_person_profile"], false);
  EXPECT_EQ(props["app_version"], "0.4.19");
  EXPECT_EQ(props["channel"], "desktop");
  EXPECT_EQ(props["$os"], "Mac OS X");
  EXPECT_EQ(props["id_ephemeral"], config_->id_ephemeral);
  EXPECT_EQ(props["$lib"], "vtl-telemetry");
  EXPECT_EQ(props["$lib_version"], "0.1.0");

  // finalize_body appends signed_state after the standard keys and sent_at after timestamp.
  json body = json::parse(finalize_body(*payload, SignedState::Signed));
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"api_key", "event", "distinct_id",
                                                     "properties", "timestamp", "sent_at"}));
  std::vector<std::string> finished = kStandardKeys;
  finished.push_back("signed_state");
  EXPECT_EQ(keys_of(body["properties"]), finished);
  EXPECT_EQ(body["properties"]["signed_state"], "signed");
  // Compares the two times as text, which orders them correctly only when both use the same fixed
  // layout.
  EXPECT_GE(body["sent_at"].get<std::string>(), body["timestamp"].get<std::string>());
}

struct MergeCase {
  const char* name;
  std::vector<EventProperty> given;
  // The leading keys of "properties" and their values, then the standard keys not
  // named here, in their order.
  std::vector<std::pair<std::string, json>> leading;
};

class PayloadMerge : public Payload, public ::testing::WithParamInterface<MergeCase> {};

// A repeated key stays at its first position and takes the last value given. Caller keys that name
// standard properties also keep their place, but get the standard value.
TEST_P(PayloadMerge, RepeatedKeysKeepTheirFirstPlaceWithTheLastValue) {
  const MergeCase& c = GetParam();
  std::optional<json> payload = build_payload("e", c.given);
  ASSERT_TRUE(payload);
  const json& props = (*payload)["properties"];
  std::vector<std::string> expected_keys;
  for (const auto& [key, value] : c.leading) {
    expected_keys.push_back(key);
    EXPECT_EQ(props[key], value) << key;
  }
  // Standard keys that the caller did not name follow in kStandardKeys order.
  for (const std::string& key : kStandardKeys) {
    if (std::find(expected_keys.begin(), expected_keys.end(), key) == expected_keys.end()) {
      expected_keys.push_back(key);
    }
  }
  EXPECT_EQ(keys_of(props), expected_keys);
}

// In a_b_a, "a" keeps first place with value 3. In caller_lib_and_os, $lib and $os lead the
// properties, but with the standard values.
INSTANTIATE_TEST_SUITE_P(
    Cases, PayloadMerge,
    ::testing::Values(
        MergeCase{"a_b_a", {{"a", 1}, {"b", 2}, {"a", 3}}, {{"a", 3}, {"b", 2}}},
        MergeCase{"caller_channel",
                  {{"x", true}, {"channel", "beta"}},
                  {{"x", true}, {"channel", "desktop"}}},
        MergeCase{"caller_lib_and_os",
                  {{"$lib", nullptr}, {"$os", "Linux"}},
                  {{"$lib", "vtl-telemetry"}, {"$os", "Mac OS X"}}},
        MergeCase{"nested_values",
                  {{"list", json::array({1, "two", nullptr})}, {"obj", json{{"z", 1}, {"a", 2}}}},
                  {{"list", json::array({1, "two", nullptr})}, {"obj", json{{"z", 1}, {"a", 2}}}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// build_payload reads the caller's list without reordering or merging into it.
TEST_F(Payload, CallerListIsOnlyRead) {
  std::vector<EventProperty> given = {{"k", "v"}};
  (void)build_payload("e", given);
  ASSERT_EQ(given.size(), 1u);
  EXPECT_EQ(given[0].key, "k");
  EXPECT_EQ(given[0].value, "v");
}

TEST_F(Payload, BodyIsCompactAndEscapesOnlyWhatJsonNeeds) {
  std::optional<json> payload = build_payload(
      "e", {{"s", json_string("q\"b\\s/\b\t\n\f\r\x01\x1f\x7f \xc3\xa9\xf0\x9f\x98\x80")},
            {"n", 42},
            {"nested", json{{"a", json::array({1, false})}}}});
  ASSERT_TRUE(payload);
  std::string body = finalize_body(std::move(*payload), SignedState::Unknown);
  EXPECT_NE(body.find(R"("s":"q\"b\\s/\b\t\n\f\r\u0001\u001f)"
                      "\x7f \xc3\xa9\xf0\x9f\x98\x80\""),
            std::string::npos)
      << body;
  EXPECT_NE(body.find(R"("n":42,"nested":{"a":[1,false]})"), std::string::npos) << body;
  EXPECT_EQ(body.find('\n'), std::string::npos);
  // The only spaces are inside string values: "s" and "Mac OS X".
  EXPECT_EQ(std::count(body.begin(), body.end(), ' '), 3);
  // A body equal to its own re-dump has no whitespace that dump would not write.
  EXPECT_EQ(body, json::parse(body).dump());
}

TEST_F(Payload, TextThatIsNotUtf8StillGivesABody) {
  std::optional<json> payload = build_payload("e", {{"s", json_string("a\xff")}});
  ASSERT_TRUE(payload);
  std::string body = finalize_body(std::move(*payload), SignedState::Unknown);
  // The byte that is not UTF-8 is replaced by a substitute character, so the body is still
  // produced.
  EXPECT_NE(body.find("\"s\":\"a\xef\xbf\xbd\""), std::string::npos) << body;
}

TEST_F(Payload, FinalizeWithoutTimestampAddsNoSentAt) {
  json payload = *build_payload("e", {});
  payload.erase("timestamp");
  // sent_at is added only when a timestamp exists, but signed_state is added in either case.
  json body = json::parse(finalize_body(payload, SignedState::Unknown));
  EXPECT_FALSE(body.contains("sent_at"));
  EXPECT_EQ(body["properties"]["signed_state"], "unknown");
}

TEST(FinalizeBody, ValuesThatAreNotEventsAreWrittenAsTheyAre) {
  // A value that is not an object, or whose properties are not an object, is written unchanged.
  EXPECT_EQ(finalize_body(json::array({1, 2}), SignedState::Signed), "[1,2]");
  EXPECT_EQ(finalize_body(json{{"properties", 1}}, SignedState::Signed), R"({"properties":1})");
}

TEST(SignedStateNames, NameEachValue) {
  EXPECT_EQ(signed_state_name(SignedState::Signed), "signed");
  EXPECT_EQ(signed_state_name(SignedState::Unsigned), "unsigned");
  EXPECT_EQ(signed_state_name(SignedState::Unknown), "unknown");
  EXPECT_EQ(signed_state_name(SignedState::NotApplicable), "not_applicable");
}

struct TimeCase {
  std::uint64_t ms;
  const char* text;
};

class TimeFormat : public ::testing::TestWithParam<TimeCase> {};

TEST_P(TimeFormat, WritesUtcWithMilliseconds) {
  EXPECT_EQ(format_iso8601_millis(GetParam().ms), GetParam().text);
}

// 951782400000 ms is 11016 days after the epoch, which is 2000-02-29. 2100 is not a leap year, so
// February ends on the 28th. One millisecond past 9999-12-31 gives a five-digit year rather than
// being clamped.
INSTANTIATE_TEST_SUITE_P(Cases, TimeFormat,
                         ::testing::Values(TimeCase{0, "1970-01-01T00:00:00.000Z"},
                                           TimeCase{951782400000, "2000-02-29T00:00:00.000Z"},
                                           TimeCase{1735689599999, "2024-12-31T23:59:59.999Z"},
                                           TimeCase{1700000000123, "2023-11-14T22:13:20.123Z"},
                                           TimeCase{4107542399001, "2100-02-28T23:59:59.001Z"},
                                           TimeCase{253402300799999, "9999-12-31T23:59:59.999Z"},
                                           TimeCase{253402300800000, "10000-01-01T00:00:00.000Z"}));

TEST(TimeFormatLimits, HugeValuesWrapInsteadOfOverflowing) {
  UnixMillis max = ~UnixMillis{0};
  std::string text = format_iso8601_millis(max);
  EXPECT_TRUE(text.ends_with(".455Z")) << text;
}

TEST(UnixMillisNow, FollowsTheWallClock) {
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  UnixMillis now = unix_millis_now();
  auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  // Two reads of the wall clock bracket the call, so the result must lie between them.
  EXPECT_GE(now, static_cast<UnixMillis>(before));
  EXPECT_LE(now, static_cast<UnixMillis>(after));
}

TEST(BuildPayload, NothingIsBuiltBeforeTheConfigurationIsSet) {
  // A fresh child has no configuration, so build_payload returns nothing.
  EXPECT_EXIT(
      {
        CHILD_CHECK(!build_payload("e", {{"a", 1}}));
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vantrel
