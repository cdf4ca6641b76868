// Signed texts, the stored feed list and the clock bound.
#include <gtest/gtest.h>

#include <filesystem>
#include <string_view>

#include "feeds/feed_list.h"
#include "feeds/issued.h"
#include "feeds/release.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/feeds/fixtures.h"

namespace vantrel::testing {
namespace {

// The signed text is a header line, the issued counter and the version, then one "name digest"
// line per file in sorted order. Lines are joined by single newlines with none at the end, and
// parsing keeps the files in that order whatever order the manifest lists them in.
TEST(ReleaseRecord, FilesAreSignedAndKeptInSortedOrder) {
  const std::vector<ReleaseFile> sorted{{"a", digest_of('2')}, {"b", digest_of('1')}};
  EXPECT_EQ(release_signed_message(2025061512, "1.2.3", sorted),
            "vtl-release-v1\n2025061512\n1.2.3\na " + digest_of('2') + "\nb " + digest_of('1'));

  ReleaseSpec spec;
  spec.files = {{"b", digest_of('1')}, {"a", digest_of('2')}};
  const auto record = parse_release_record(make_manifest(spec), test_keys().table);
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->files, sorted);
  EXPECT_EQ(record->version, "1.2.3");
  EXPECT_EQ(record->issued, 2025061512U);
}

TEST(ReleaseRecord, SignatureOverDocumentOrderIsRejected) {
  // A publisher that signs the files as listed rather than sorted is refused.
  Json manifest = make_manifest({});
  auto& release = manifest["release"];
  // The manifest lists b before a, and the signature covers that order. The parser rebuilds the
  // text in sorted order, so verification fails.
  release["files"] =
      Json::parse(R"({"b": ")" + digest_of('1') + R"(", "a": ")" + digest_of('2') + R"("})");
  const std::vector<ReleaseFile> unsorted{{"b", digest_of('1')}, {"a", digest_of('2')}};
  release["signature"] =
      sign_base64(test_keys().one, release_signed_message(2025061512, "1.2.3", unsorted));
  const auto record = parse_release_record(manifest, test_keys().table);
  ASSERT_FALSE(record);
  EXPECT_TRUE(record.error().starts_with("release: signature: ")) << record.error();
}

TEST(FeedList, SignedTextAndStoredForm) {
  const std::vector<std::string> urls{"https://a.example.net/x.json",
                                      "https://b.example.net/\"q\".json"};
  // Quotes in a URL go into the signed text raw. The stored form escapes them as JSON and keeps
  // the key order issued, urls, signature.
  EXPECT_EQ(feed_signed_message(7, urls),
            "vtl-feeds-v1\n7\nhttps://a.example.net/x.json\nhttps://b.example.net/\"q\".json");
  const FeedList list{urls, "c2ln+/==", 2025061500};
  EXPECT_EQ(feed_list_stored_form(list),
            R"({"issued":2025061500,"urls":["https://a.example.net/x.json",)"
            R"("https://b.example.net/\"q\".json"],"signature":"c2ln+/=="})");
}

class CachedFeeds : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kNow = 1781222400;  // 2026-06-12, bound 2028000000

  // Loads with the test key table and a fixed clock, so the counter bound is always 2028000000.
  std::optional<FeedList> load() {
    return load_cached_feeds(dir_.path(), test_keys().table, [] { return kNow; });
  }
  void store(const std::string& text) { write_test_file(dir_.path() / "update-feeds.json", text); }
  // A list signed by key one with the given counter, parsed as a downloaded list would be.
  FeedList stored_list(std::uint64_t issued) {
    FeedSpec spec;
    spec.issued = issued;
    auto list = parse_feed_list(make_feeds(spec), test_keys().table);
    EXPECT_TRUE(list) << list.error();
    return list.value();
  }

  TempDir dir_;
};

TEST_F(CachedFeeds, StoredFormLoadsBack) {
  const FeedList list = stored_list(2025061500);
  store(feed_list_stored_form(list));
  EXPECT_EQ(load(), list);
}

// The bound is exclusive: 2027999999 loads, while 2028000000 is refused further down.
TEST_F(CachedFeeds, CounterJustBelowTheBoundLoads) {
  store(feed_list_stored_form(stored_list(2027999999)));
  EXPECT_TRUE(load());
}

TEST_F(CachedFeeds, IgnoredWhenMissingBrokenEditedOrInTheFuture) {
  EXPECT_FALSE(load()) << "no file";

  const FeedList list = stored_list(2025061500);
  std::string stored = feed_list_stored_form(list);
  const std::vector<std::pair<std::string, std::string>> cases{
      {"truncated JSON", stored.substr(0, stored.size() - 1)},
      {"not UTF-8", "\xff" + stored},
      {"edited after signing",
       [&] {
         std::string edited = stored;
         // Replaces 14 characters with 14 in the first URL, so the JSON stays valid and only the
         // signature fails.
         edited.replace(edited.find("https://feeds."), 14, "https://evil..");
         return edited;
       }()},
      {"counter at the bound", feed_list_stored_form(stored_list(2028000000))},
      {"counter far ahead", feed_list_stored_form(stored_list(9999999999))},
      {"no signature", R"({"issued":2025061500,"urls":["https://a.example.net/x.json"]})"},
  };
  for (const auto& [what, text] : cases) {
    store(text);
    EXPECT_FALSE(load()) << what;
  }
}

TEST_F(CachedFeeds, DefaultOverloadUsesTheBuildKeysAndTheClock) {
  // The test build's keys are the test keys; the clock today is far below 9999999999.
  store(feed_list_stored_form(stored_list(2025061500)));
  EXPECT_TRUE(load_cached_feeds(dir_.path()));
  store(feed_list_stored_form(stored_list(9999999999)));
  EXPECT_FALSE(load_cached_feeds(dir_.path()));
}

// Seconds since the epoch map to the UTC year, month, day and hour digits as one YYYYMMDDHH
// number, so 0 gives 1970010100 and the counter orders by hour.
TEST(IssuedCounter, UtcHourStamp) {
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases{
      {0, 1970010100},
      {951782400, 2000022900},   // leap day of a 400-year leap year
      {1704067199, 2023123123},  // last second of 2023
      {1704067200, 2024010100},
      {4107542400, 2100030100},  // 2100 is no leap year: 28 February, then 1 March
      {4107542400 - 1, 2100022823},
      {253402300799, 9999123123},
  };
  for (const auto& [secs, stamp] : cases) {
    EXPECT_EQ(utc_hour_stamp(secs), stamp) << secs;
  }
}

// The bound is the current UTC year plus two, times 1000000, with a floor of 2028000000. One
// second past 1798761599 raises it to 2029000000.
TEST(IssuedCounter, ClockBound) {
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases{
      {0, 2028000000},           // a clock before the epoch reads 0
      {1704067200, 2028000000},  // 2024: never below 2026 + 2
      {1798761599, 2028000000},  // 2026-12-31 23:59:59
      {1798761600, 2029000000},  // 2027-01-01 00:00
      {1893456000, 2032000000},  // 2030
  };
  for (const auto& [now, bound] : cases) {
    EXPECT_EQ(issued_counter_bound(now), bound) << now;
  }
  // Against the real clock, only the floor and a current-looking time can be checked.
  EXPECT_GE(issued_counter_bound(now_unix_secs()), 2028000000U);
  EXPECT_GT(now_unix_secs(), 1750000000U);
}

}  // namespace
}  // namespace vantrel::testing
