// Our verifier against the real minisign tool, both ways: what minisign signs with
// the test keys we accept, and what we sign (and accept) `minisign -V -H` accepts.
// Two rows show where we are deliberately stricter than minisign.
#include <gtest/gtest.h>

#include "feeds/feed_list.h"
#include "feeds/release.h"
#include "platform/base64.h"
#include "platform/minisign.h"
#include "platform/process.h"
#include "platform/signature.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/feeds/fixtures.h"

namespace vantrel::testing {
namespace {

class MinisignCrossCheck : public ::testing::Test {
 protected:
  // Runs `minisign -v` and skips every test of the fixture when it cannot run or fails, so the
  // suite skips rather than fails where the tool is absent.
  void SetUp() override {
    const auto probe = command_output("minisign", {"-v"});
    if (!probe || probe->exit_code != 0) {
      GTEST_SKIP() << "the minisign tool is not installed";
    }
  }

  // The path of key pair file n in the test key directory, such as test-key-1.key or
  // test-key-2.pub.
  std::filesystem::path key_file(int n, const char* ext) const {
    return test_keys_dir() / ("test-key-" + std::to_string(n) + ext);
  }

  // Signs `message` with minisign and returns the signature file's text.
  std::string minisign_sign(int key, const std::string& message, bool legacy = false) {
    const auto msg = dir_.path() / "message";
    const auto sig = dir_.path() / "message.minisig";
    write_test_file(msg, message);
    // -S signs with the secret key given by -s, -x names the signature file to write, and -t fixes
    // the trusted comment, while -l asks for a legacy signature. Callers base64-encode the
    // returned file text, since the signature fields expect base64.
    std::vector<std::string> args{"-S",         "-s",         key_file(key, ".key").string(),
                                  "-m",         msg.string(), "-x",
                                  sig.string(), "-t",         "timestamp:1750000000"};
    if (legacy) args.emplace_back("-l");
    const auto out = command_output("minisign", args);
    EXPECT_TRUE(out && out->exit_code == 0) << (out ? out->err : out.error());
    return read_test_file(sig);
  }

  // Whether `minisign -V -H` accepts the signature file text for the message.
  bool minisign_accepts(int key, const std::string& message, const std::string& signature_text) {
    // Its own file names keep it apart from minisign_sign's files in the same temporary directory.
    const auto msg = dir_.path() / "checked";
    const auto sig = dir_.path() / "checked.minisig";
    write_test_file(msg, message);
    write_test_file(sig, signature_text);
    // -V verifies with the public key given by -p, -H demands a prehashed signature and -q quiets
    // output. A run that cannot start fails the test, while a nonzero exit counts as refusal.
    const auto out =
        command_output("minisign", {"-V", "-H", "-q", "-p", key_file(key, ".pub").string(), "-m",
                                    msg.string(), "-x", sig.string()});
    EXPECT_TRUE(out) << out.error();
    return out && out->exit_code == 0;
  }

  TempDir dir_;
};

// Each table entry is the base64 of its .pub file, 152 characters long, and each signing key gives
// back the same public key file text.
TEST_F(MinisignCrossCheck, KeyFilesMatchTheTableEntries) {
  for (int n : {1, 2}) {
    EXPECT_EQ(encode_base64(read_test_file(key_file(n, ".pub"))), test_public_key_b64(n));
    EXPECT_EQ(test_public_key_b64(n).size(), 152U);
    const SigningKey key = load_test_signing_key(n);
    EXPECT_EQ(public_key_file_text(key), read_test_file(key_file(n, ".pub")));
  }
}

// For both keys, minisign's signature over the sorted release text replaces the fixture's own in a
// manifest that lists b before a, and the same is done for the feed text. Both documents must
// parse.
TEST_F(MinisignCrossCheck, ReleaseAndFeedListSignedByMinisignVerify) {
  for (int key : {1, 2}) {
    ReleaseSpec spec;
    spec.files = {{"b.tar.gz", digest_of('b')}, {"a.tar.gz", digest_of('a')}};
    Json manifest = make_manifest(spec);
    const std::vector<ReleaseFile> sorted{{"a.tar.gz", digest_of('a')},
                                          {"b.tar.gz", digest_of('b')}};
    manifest["release"]["signature"] = encode_base64(
        minisign_sign(key, release_signed_message(spec.issued, spec.version, sorted)));
    const auto record = parse_release_record(manifest, test_keys().table);
    EXPECT_TRUE(record) << "key " << key << ": " << record.error();

    FeedSpec feed_spec;
    Json feeds = make_feeds(feed_spec);
    feeds["signature"] =
        encode_base64(minisign_sign(key, feed_signed_message(feed_spec.issued, feed_spec.urls)));
    const auto list = parse_feed_list(feeds, test_keys().table);
    EXPECT_TRUE(list) << "key " << key << ": " << list.error();
  }
}

// minisign -l makes a legacy signature, and verify_signed refuses it with the text the release
// parser reports after its "release: " prefix.
TEST_F(MinisignCrossCheck, LegacySignatureFromMinisignRefused) {
  const std::string message =
      feed_signed_message(1, std::vector<std::string>{"https://a.b/c.json"});
  const auto got =
      verify_signed(message, encode_base64(minisign_sign(1, message, true)), test_keys().table);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "signature: legacy (not prehashed) signature refused");
}

TEST_F(MinisignCrossCheck, WhatWeAcceptMinisignAccepts) {
  const auto& keys = test_keys();
  // The messages cover a release text, a feed text with a non-ASCII URL, and the empty message.
  const std::vector<std::string> messages{
      release_signed_message(2025061512, "1.2.3", std::vector<ReleaseFile>{{"a", digest_of('a')}}),
      feed_signed_message(2025061500,
                          std::vector<std::string>{"https://a.example.net/\u00e9.json"}),
      "",
  };
  for (const auto& message : messages) {
    for (int n : {1, 2}) {
      const SigningKey& key = n == 1 ? keys.one : keys.two;
      const std::string text = signature_file_text(key, message);
      // Acceptance by verify_signed is asserted first, so minisign is only asked about signatures
      // that were accepted here.
      ASSERT_TRUE(verify_signed(message, encode_base64(text), keys.table));
      EXPECT_TRUE(minisign_accepts(n, message, text)) << "key " << n;
    }
  }
}

TEST_F(MinisignCrossCheck, WhatMinisignRefusesWeRefuse) {
  const auto& keys = test_keys();
  const std::string message = "vtl-feeds-v1\n1\nhttps://a.example.net/x.json";
  // Each case is checked against key one's public key in minisign and against a table holding key
  // one alone in verify_signed. That is why the key-two signature counts as a wrong key.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"other message", signature_file_text(keys.one, message + "x")},
      {"legacy", signature_file_text(keys.one, message, {true, "timestamp:1"})},
      {"wrong key", signature_file_text(keys.two, message)},
      {"trusted comment edited",
       [&] {
         std::string text = signature_file_text(keys.one, message, {false, "timestamp:1"});
         return text.replace(text.find("timestamp:1"), 11, "timestamp:2");
       }()},
  };
  for (const auto& [what, text] : cases) {
    EXPECT_FALSE(minisign_accepts(1, message, text)) << what;
    const std::array<std::string_view, 1> only_one{keys.pub1};
    EXPECT_FALSE(verify_signed(message, encode_base64(text), only_one)) << what;
  }
}

TEST_F(MinisignCrossCheck, StricterThanMinisign_CrlfSignatureFileRefused) {
  const std::string message = "vtl-feeds-v1\n1\nhttps://a.example.net/x.json";
  const std::string lf = minisign_sign(1, message);
  std::string crlf;
  // Inserts '\r' before each '\n', so every line ends in CRLF. minisign still accepts the file,
  // while verify_signed fails when decoding it.
  for (const char c : lf) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  ASSERT_TRUE(minisign_accepts(1, message, crlf));
  const auto got = verify_signed(message, encode_base64(crlf), test_keys().table);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("signature: signature decode: ")) << got.error();
}

TEST_F(MinisignCrossCheck, StricterThanMinisign_NonZeroLeftoverBitsRefused) {
  const std::string message = "vtl-feeds-v1\n1\nhttps://a.example.net/x.json";
  std::string text = minisign_sign(1, message);
  // The signature line encodes 74 bytes: 100 characters ending in one "=", whose
  // last symbol before the "=" carries two unused bits. Setting one changes nothing
  // for minisign.
  const std::size_t line_start = text.find('\n') + 1;
  // The character two before the end of the line is the last base64 symbol, since the line ends in
  // "=" followed by the newline.
  const std::size_t last_symbol = text.find('\n', line_start) - 2;
  ASSERT_EQ(text[last_symbol + 1], '=');
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t value = alphabet.find(text[last_symbol]);
  // The symbol's two low bits are zero, as unused bits should be, so OR-ing in 1 sets one unused
  // bit and gives a different symbol that decodes to the same bytes.
  ASSERT_EQ(value & 3U, 0U);
  text[last_symbol] = alphabet[value | 1U];
  ASSERT_TRUE(minisign_accepts(1, message, text));
  const auto got = verify_signed(message, encode_base64(text), test_keys().table);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("signature: signature decode: signature line: "))
      << got.error();
}

}  // namespace
}  // namespace vantrel::testing
