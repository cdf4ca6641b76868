// Signed texts, the stored feed list, the clock bound, base64 and key-table order.
#include <gtest/gtest.h>

#include <filesystem>
#include <string_view>

#include "feeds/base64.h"
#include "feeds/feed_list.h"
#include "feeds/issued.h"
#include "feeds/minisign.h"
#include "feeds/release.h"
#include "feeds/verify.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/feeds/fixtures.h"

namespace vantrel::testing {
namespace {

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

  std::optional<FeedList> load() { return load_cached_feeds(dir_.path(), test_keys().table, kNow); }
  void store(const std::string& text) { write_test_file(dir_.path() / "update-feeds.json", text); }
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
  EXPECT_GE(issued_counter_bound(now_unix_secs()), 2028000000U);
  EXPECT_GT(now_unix_secs(), 1750000000U);
}

TEST(Base64Text, StrictDecoding) {
  struct Case {
    std::string text;
    std::optional<std::string> decoded;
  };
  const std::vector<Case> cases{
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"K/8=", std::nullopt},  // decodes to 0x2B 0xFF: not UTF-8
      {"QR==", std::nullopt},  // non-zero leftover bits
      {"QUJ=", std::nullopt},  // non-zero leftover bits
      {"QQ", std::nullopt},    // padding missing
      {"QQ=", std::nullopt},
      {"QQ===", std::nullopt},
      {"QUJD=", std::nullopt},  // padding where none belongs
      {"QQ==QQ==", std::nullopt},
      {"QQ==\n", std::nullopt},
      {" QQ==", std::nullopt},
      {"QU JD", std::nullopt},
      {"QU-D", std::nullopt},  // URL-safe alphabet
  };
  for (const auto& c : cases) {
    const auto got = decode_base64_text(c.text, "pubkey");
    if (c.decoded) {
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(*got, *c.decoded) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_TRUE(got.error().starts_with("pubkey base64: ") ||
                  got.error().starts_with("pubkey utf8: "))
          << got.error();
    }
  }
  EXPECT_TRUE(decode_base64_text("K/8=", "signature").error().starts_with("signature utf8: "));
  // libsodium 1.0.18 on its own takes every byte from 0x80 up for a symbol.
  for (const std::string text : {"QU\xff"
                                 "D",
                                 "Q\xc3\xa9"
                                 "D",
                                 "QUJD\x80\x80==", "\xc3\xa9=="}) {
    EXPECT_FALSE(decode_base64_bytes(text)) << text;
  }
}

TEST(TrustedKeys, TableOrderAndTheLastKeysError) {
  const auto& k = test_keys();
  const std::string message = "vtl-feeds-v1\n1\nhttps://a.example.net/x.json";
  const std::array<std::string_view, 2> reversed{k.pub2, k.pub1};
  const std::array<std::string_view, 1> only_two{k.pub2};
  for (const SigningKey* key : {&k.one, &k.two}) {
    const std::string sig = sign_base64(*key, message);
    EXPECT_TRUE(verify_signed(message, sig, k.table));
    EXPECT_TRUE(verify_signed(message, sig, reversed));
  }
  const std::string foreign = sign_base64(k.stranger, message);
  const auto both = verify_signed(message, foreign, k.table);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), verify_signed(message, foreign, only_two).error());
  // The default table of this build holds the test keys.
  ASSERT_EQ(trusted_keys().size(), 2U);
  EXPECT_EQ(trusted_keys()[0], k.pub1);
  EXPECT_EQ(trusted_keys()[1], k.pub2);
  EXPECT_TRUE(verify_signed(message, sign_base64(k.two, message)));
}

TEST(TrustedKeys, SignatureFileWithSurroundingWhiteSpaceVerifies) {
  const std::string message = "vtl-release-v1\n1\n1.0\na " + digest_of('0');
  const std::string text = signature_file_text(test_keys().one, message);
  EXPECT_TRUE(verify_signed(message, encode_base64("\n " + text + "\n\n"), test_keys().table));
}

// A file hashed piece by piece verifies exactly as the whole message does: the same
// successes and the same error texts.
TEST(TrustedKeys, ADigestMadeInPiecesVerifiesAsTheWholeMessage) {
  const auto& k = test_keys();
  std::string message;
  for (int i = 0; i < 3000; ++i) message += static_cast<char>(i * 7);
  struct Case {
    const char* name;
    std::string signature;
  };
  const Case cases[] = {
      {"key one", sign_base64(k.one, message)},
      {"key two", sign_base64(k.two, message)},
      {"other bytes", sign_base64(k.one, message + " ")},
      {"unknown key", sign_base64(k.stranger, message)},
      {"legacy", sign_base64(k.one, message, {true})},
      {"other comment",
       [&] {
         std::string text = signature_file_text(k.one, message);
         text.replace(text.find("timestamp"), 9, "timeStamp");
         return encode_base64(text);
       }()},
      {"not base64", "not base64!"},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{64}, std::size_t{1000}, message.size()}) {
      MinisignHasher hasher;
      for (std::size_t at = 0; at < message.size(); at += piece) {
        hasher.update(std::string_view(message).substr(at, piece));
      }
      const auto whole = verify_signed(message, c.signature, k.table);
      const auto pieces = verify_signed_digest(hasher.finish(), c.signature, k.table);
      EXPECT_EQ(pieces.ok(), whole.ok()) << c.name << ", pieces of " << piece;
      if (!whole.ok() && !pieces.ok()) {
        EXPECT_EQ(pieces.error(), whole.error()) << c.name;
      }
    }
  }
  EXPECT_TRUE(verify_signed(message, cases[0].signature, k.table));
  MinisignHasher empty;
  EXPECT_TRUE(verify_signed_digest(empty.finish(), sign_base64(k.one, ""), k.table));
}

}  // namespace
}  // namespace vantrel::testing
