/*
 * Checks a message against a base64-wrapped minisign signature, accepting it when any one of the
 * build's trusted public keys verifies it. The signature is decoded once. Each key is then decoded
 * and tried in table order, and a key that fails to decode is skipped with its error kept rather
 * than ending the search.
 */
#include "feeds/verify.h"

#include <array>
#include <string>

#include "feeds/base64.h"
#include "feeds/minisign.h"
#include "platform/build_settings.h"
#include "platform/text.h"

namespace vantrel {

TrustedKeys trusted_keys() {
  // Built once on first call from build settings, so every caller sees the same two keys in the
  // same order.
  static const std::array<std::string_view, 2> table{settings::trusted_key_1,
                                                     settings::trusted_key_2};
  return table;
}

Result<void> verify_signed(std::string_view message, std::string_view signature, TrustedKeys keys) {
  const auto sig_text = decode_base64_text(signature, "signature");
  if (!sig_text) {
    return Error{"signature: " + sig_text.error()};
  }
  const auto sig = minisign_decode_signature(trim_unicode_whitespace(*sig_text));
  if (!sig) {
    return Error{"signature: signature decode: " + sig.error()};
  }
  // With several keys the caller learns why the last one refused; a signature made
  // by an unknown key therefore reports the last key's id mismatch.
  std::string pending = "signature: no trusted key";
  for (const std::string_view key_b64 : keys) {
    const auto key_text = decode_base64_text(key_b64, "pubkey");
    if (!key_text) {
      pending = "signature: " + key_text.error();
      continue;
    }
    const auto key = minisign_decode_public_key(trim_unicode_whitespace(*key_text));
    if (!key) {
      pending = "signature: pubkey decode: " + key.error();
      continue;
    }
    const auto verified = minisign_verify(*key, message, *sig, /*allow_legacy=*/false);
    if (verified) {
      return ok_result();
    }
    pending = "signature: " + verified.error();
  }
  return Error{pending};
}

}  // namespace vantrel
