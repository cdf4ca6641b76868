#include "platform/signature.h"

#include <array>
#include <map>
#include <mutex>
#include <string>

#include "platform/base64.h"
#include "platform/build_settings.h"
#include "platform/minisign.h"
#include "platform/text.h"

namespace vantrel {

TrustedKeys trusted_keys() {
  static const std::array<std::string_view, 2> table{settings::trusted_key_1,
                                                     settings::trusted_key_2};
  return table;
}

namespace {

// A trusted key as `verify_signed` uses it: decoded, or the error text to report.
using DecodedKey = Result<MinisignPublicKey>;

DecodedKey decode_key(std::string_view key_b64) {
  const auto key_text = decode_base64_text(key_b64, "pubkey");
  if (!key_text) return Error{"signature: " + key_text.error()};
  auto key = minisign_decode_public_key(trim_unicode_whitespace(*key_text));
  if (!key) return Error{"signature: pubkey decode: " + key.error()};
  return std::move(key).value();
}

// Keys come from the build's table (or a test's), so each text is decoded once per
// process and then shared by every check, on any thread. Only a few are kept, so a
// caller that brings ever new keys costs a decode each time, not memory.
DecodedKey decoded_key(std::string_view key_b64) {
  constexpr std::size_t kKept = 16;
  static std::mutex lock;
  static std::map<std::string, DecodedKey, std::less<>> decoded;
  std::lock_guard<std::mutex> guard(lock);
  if (auto found = decoded.find(key_b64); found != decoded.end()) return found->second;
  DecodedKey key = decode_key(key_b64);
  if (decoded.size() < kKept) decoded.emplace(std::string(key_b64), key);
  return key;
}

// The signature decoded once, then `check` with each key in table order until one
// accepts it.
template <class Check>
Result<void> verify_with_keys(std::string_view signature, TrustedKeys keys, const Check& check) {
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
    const DecodedKey key = decoded_key(key_b64);
    if (!key) {
      pending = key.error();
      continue;
    }
    const Result<void> verified = check(*key, *sig);
    if (verified) {
      return ok_result();
    }
    pending = "signature: " + verified.error();
  }
  return Error{pending};
}

}  // namespace

Result<void> verify_signed(std::string_view message, std::string_view signature, TrustedKeys keys) {
  return verify_with_keys(signature, keys,
                          [&](const MinisignPublicKey& key, const MinisignSignature& sig) {
                            return minisign_verify(key, message, sig, /*allow_legacy=*/false);
                          });
}

Result<void> verify_signed_digest(const MinisignDigest& digest, std::string_view signature,
                                  TrustedKeys keys) {
  return verify_with_keys(signature, keys,
                          [&](const MinisignPublicKey& key, const MinisignSignature& sig) {
                            return minisign_verify_digest(key, digest, sig);
                          });
}

}  // namespace vantrel
