/*
 * Checks read_update_manifest, which turns a JSON update manifest body and the running version
 * into either a PendingUpdate or an UpdaterError. Each test passes a literal body, mostly against
 * running version 0.4.19, and then inspects whichever side comes back. as_update unwraps the
 * success side so that field checks can follow. The fault table walks each rejection path with its
 * exact or leading message text. The cases also fix which fields win when several could supply a
 * value: the darwin-x86_64 entry over the top-level url and signature, and version over name.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "platform/linux/update_manifest.h"

namespace vantrel {
namespace {

// On an error this records a non-fatal failure with the error's debug text and returns a default
// PendingUpdate, so the caller's field checks still run and fail instead of std::get throwing. The
// object is static so that the returned reference outlives the call.
const PendingUpdate& as_update(const std::variant<PendingUpdate, UpdaterError>& read) {
  static const PendingUpdate none;
  if (const auto* error = std::get_if<UpdaterError>(&read)) {
    ADD_FAILURE() << error->debug();
    return none;
  }
  return std::get<PendingUpdate>(read);
}

// Only the darwin-x86_64 entry supplies the url and signature. The linux entry and the top-level
// pair are ignored while platforms holds that entry, and the unknown release key is tolerated.
// "vv0.4.20" comes back as "0.4.20", so both leading lowercase v's are dropped.
TEST(UpdaterManifest, ReadsThePlatformEntryAndComparesWithTheRunningVersion) {
  const auto read = read_update_manifest(R"({
    "version": "vv0.4.20", "notes": "Fixes", "pub_date": "2026-12-16T15:58:00Z",
    "platforms": {"linux-x86_64": {"url": "https://x/other", "signature": "AAAA"},
                  "darwin-x86_64": {"url": "https://x/Vantrel.app.tar.gz", "signature": "c2ln"}},
    "url": "https://x/top-level-is-ignored", "signature": "ignored",
    "release": {"issued": 1}})",
                                         "0.4.19");
  const PendingUpdate& update = as_update(read);
  EXPECT_TRUE(update.available);
  EXPECT_EQ(update.version, "0.4.20");
  EXPECT_EQ(update.current_version, "0.4.19");
  EXPECT_EQ(update.notes, "Fixes");
  EXPECT_EQ(update.pub_date, "2026-12-16T15:58:00Z");
  EXPECT_EQ(update.download_url, "https://x/Vantrel.app.tar.gz");
  EXPECT_EQ(update.signature, "c2ln");
}

// Against 0.4.19, ordering follows semantic version precedence. 0.4.19-rc.1 sorts lower, and
// +build.7 is ignored, so that version counts as equal. 0.4.20-alpha is still newer, and a leading
// v is accepted.
TEST(UpdaterManifest, AvailableOnlyWhenStrictlyNewer) {
  struct Case {
    const char* manifest_version;
    bool available;
  };
  for (const Case& c : {Case{"0.4.19", false}, Case{"0.4.18", false}, Case{"0.4.19-rc.1", false},
                        Case{"0.4.19+build.7", false}, Case{"0.4.20-alpha", true},
                        Case{"v0.5.0", true}, Case{"1.0.0", true}}) {
    const std::string body = std::string(R"({"version": ")") + c.manifest_version +
                             R"(", "url": "https://x/a.tar.gz", "signature": "c2ln"})";
    EXPECT_EQ(as_update(read_update_manifest(body, "0.4.19")).available, c.available)
        << c.manifest_version;
  }
}

// JSON null counts as absent. A null platforms falls back to the top-level url, and a null
// pub_date or notes stays empty rather than failing a string check.
TEST(UpdaterManifest, NameStandsInForAMissingVersionAndTopLevelUrlForMissingPlatforms) {
  const auto read = read_update_manifest(
      R"({"name": "v1.0.0", "platforms": null, "pub_date": null, "notes": null,
          "url": "https://x/a.tar.gz", "signature": "c2ln"})",
      "0.4.19");
  const PendingUpdate& update = as_update(read);
  EXPECT_EQ(update.version, "1.0.0");
  EXPECT_EQ(update.download_url, "https://x/a.tar.gz");
  EXPECT_FALSE(update.pub_date.has_value());
  EXPECT_FALSE(update.notes.has_value());
}

// An empty platforms object is not treated like a missing one: the top-level url does not rescue
// it. A null signature reads as unset.
TEST(UpdaterManifest, EveryFaultHasItsOwnOneLineText) {
  struct Case {
    const char* body;
    const char* text;  // exact, or the beginning when it ends in "*"
  };
  const Case cases[] = {
      {R"({"version": "1.0.0", "pub_date": "16 Dec 2026", "url": "u", "signature": "s"})",
       "invalid value for `pub_date`: expected a date YYYY-MM-DD"},
      {R"({"version": "1.0.0", "pub_date": "2026-12-16T25:00:00Z", "url": "u", "signature": "s"})",
       "invalid value for `pub_date`: time out of range"},
      {R"({"version": "1.0.0", "pub_date": 5, "url": "u", "signature": "s"})",
       "invalid value for `pub_date`: expected a string, found number"},
      {R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"url": "u", "signature": "s"}}})",
       "the platform `darwin-x86_64` was not found on the response `platforms` object"},
      {R"({"version": "1.0.0", "platforms": {}, "url": "u", "signature": "s"})",
       "the platform `darwin-x86_64` was not found on the response `platforms` object"},
      {R"({"version": "1.0.0", "platforms": {"darwin-x86_64": {"signature": "s"}}})",
       "the `url` field was not set on the updater response"},
      {R"({"version": "1.0.0", "platforms": {"darwin-x86_64": {"url": "u"}}})",
       "the `signature` field was not set on the updater response"},
      {R"({"version": "1.0.0", "signature": "s"})",
       "the `url` field was not set on the updater response"},
      {R"({"version": "1.0.0", "url": "u"})",
       "the `signature` field was not set on the updater response"},
      {R"({"version": "1.0.0", "url": "u", "signature": null})",
       "the `signature` field was not set on the updater response"},
      {R"({"version": "1.0.0", "url": 7, "signature": "s"})",
       "invalid value for `url`: expected a string, found number"},
      {R"({"version": "1.0.0", "platforms": [], "url": "u", "signature": "s"})",
       "invalid value for `platforms`: expected an object, found array"},
      {R"({"version": "1.0.0", "platforms": {"darwin-x86_64": "u"}})",
       "invalid value for `platforms.darwin-x86_64`: expected an object, found string"},
      {R"({"url": "u", "signature": "s"})",
       "the `version` field was not set on the updater response"},
      {R"({"version": 1, "url": "u", "signature": "s"})",
       "invalid value for `version`: expected a string, found number"},
      {R"({"version": "V1.0.0", "url": "u", "signature": "s"})", "invalid value for `version`: *"},
      {R"({"version": "1.0", "url": "u", "signature": "s"})", "invalid value for `version`: *"},
      {R"({"version": "", "url": "u", "signature": "s"})", "invalid value for `version`: *"},
      {R"({"version": "1.0.0", "notes": ["a"], "url": "u", "signature": "s"})",
       "invalid value for `notes`: expected a string, found array"},
      {R"(["version", "1.0.0"])", "the response is not a JSON object"},
      {"<html>\n<body>Not found</body>\n</html>", "the response is not valid JSON: *"},
      {"{\"version\": \"1.0.0\",\n\"url\": \"u\"\n", "the response is not valid JSON: *"},
      {"", "the response is not valid JSON: *"},
  };
  // ASSERT_NE ends the whole test at the first body that unexpectedly parses, since the later
  // checks would dereference a null error.
  for (const Case& c : cases) {
    const auto read = read_update_manifest(c.body, "0.4.19");
    const auto* error = std::get_if<UpdaterError>(&read);
    ASSERT_NE(error, nullptr) << c.body;
    EXPECT_EQ(error->type, "Manifest") << c.body;
    std::string expected = c.text;
    // A trailing * marks a prefix match. rfind from position 0 can only match at the start, so a
    // result of 0 means starts-with, and the parser's own detail is left free.
    if (expected.back() == '*') {
      expected.pop_back();
      EXPECT_EQ(error->text.rfind(expected, 0), 0u) << error->text;
    } else {
      EXPECT_EQ(error->text, expected) << c.body;
    }
    // Multi-line inputs such as the HTML body must not carry their line breaks into the message.
    EXPECT_EQ(error->text.find('\n'), std::string::npos) << error->text;
  }
}

// A running version such as dev that cannot be parsed is typed Version, not Manifest.
TEST(UpdaterManifest, ARunningVersionThatDoesNotParseIsNotBlamedOnTheManifest) {
  const auto read =
      read_update_manifest(R"({"version": "1.0.0", "url": "u", "signature": "s"})", "dev");
  ASSERT_TRUE(std::holds_alternative<UpdaterError>(read));
  EXPECT_EQ(std::get<UpdaterError>(read).type, "Version");
}

}  // namespace
}  // namespace vantrel
