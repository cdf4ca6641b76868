// The release keys compiled into the product: two distinct minisign public keys in
// the form the verifier reads, and neither of them a test key. A packager may
// configure keys of their own; the defaults' exact form is read from
// cmake/BuildSettings.cmake.
#include <gtest/gtest.h>

#include "platform/base64.h"
#include "platform/minisign.h"
#include "platform/signature.h"
#include "platform/text.h"
#include "tests/support/build_defaults.h"
#include "tests/unit/feeds/test_signer.h"

namespace vantrel::testing {
namespace {

TEST(ProductKeys, TwoDistinctMinisignPublicKeys) {
  const auto table = trusted_keys();
  ASSERT_EQ(table.size(), 2U);
  std::array<std::string, 2> ids;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const std::string_view entry = table[i];
    const auto text = decode_base64_text(entry, "pubkey");
    ASSERT_TRUE(text) << text.error();
    const auto key = minisign_decode_public_key(trim_unicode_whitespace(*text));
    ASSERT_TRUE(key) << key.error();
    ids[i] = minisign_key_id_text(key->key_id);
    EXPECT_NE(entry, test_public_key_b64(1));
    EXPECT_NE(entry, test_public_key_b64(2));
  }
  EXPECT_NE(ids[0], ids[1]);
}

// The defaults are whole minisign public-key files as minisign writes them.
TEST(ProductKeys, TheDefaultsAreTwoDistinctMinisignKeyFiles) {
  std::array<std::string, 2> ids;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto entry = default_build_setting("VANTREL_TRUSTED_KEY_" + std::to_string(i + 1));
    ASSERT_TRUE(entry) << "no default in " << build_settings_file();
    EXPECT_EQ(entry->size(), 152U);
    const auto text = decode_base64_text(*entry, "pubkey");
    ASSERT_TRUE(text) << text.error();
    const auto key = minisign_decode_public_key(trim_unicode_whitespace(*text));
    ASSERT_TRUE(key) << key.error();
    ids[i] = minisign_key_id_text(key->key_id);
  }
  EXPECT_NE(ids[0], ids[1]);
}

}  // namespace
}  // namespace vantrel::testing
