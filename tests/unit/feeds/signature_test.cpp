// Strict base64, the check of a signed text against a key table and the SHA-256 digests
// release records name files by (platform/base64.h, platform/signature.h,
// platform/sha256.h), with the test keys that sign the update metadata.
#include "platform/signature.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base64.h"
#include "platform/minisign.h"
#include "platform/sha256.h"
#include "tests/unit/feeds/fixtures.h"

namespace vantrel::testing {
namespace {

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

// The published test vectors, handed over whole and in pieces: lower-case hexadecimal,
// as a release record writes its digests.
TEST(Sha256, PublishedVectorsInAnyPieces) {
  const struct {
    const char* name;
    std::string data;
    const char* hex;
  } cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"a million a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{65536}}) {
      Sha256Hasher hasher;
      for (std::size_t at = 0; at < c.data.size(); at += piece) {
        hasher.update(std::string_view(c.data).substr(at, piece));
      }
      EXPECT_EQ(hasher.finish_hex(), c.hex) << c.name << ", pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace vantrel::testing
