/*
 * Parses minisign's text forms for signatures and public keys into fixed-size byte arrays and
 * checks them with libsodium's Ed25519 and BLAKE2b. Decoding splits the text on line feeds, checks
 * the comment prefixes, base64-decodes the payload lines and slices them at fixed offsets: two
 * algorithm bytes, eight key-id bytes, then the key or signature. Verification first refuses a
 * legacy signature unless it is allowed, then compares key ids, then checks the signature over the
 * digest or the raw data, and finally the global signature over the signature bytes plus the
 * trusted comment. The hasher streams data into a BLAKE2b state, so a digest can be built in
 * pieces and checked by the digest-only entry point.
 */
#include "platform/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <tuple>
#include <vector>

#include "platform/base64.h"
#include "platform/sodium_init.h"

namespace vantrel {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Splits at every '\n' and keeps the piece after the last one, so a trailing line feed yields an
// empty last line: "a\nb\n" gives three pieces, which the exact line counts below then refuse.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Reinterprets the view's bytes for libsodium's unsigned-char interfaces without copying; the
// pointer is valid only while the viewed text lives.
const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

Result<MinisignSignature> minisign_decode_signature(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() != 4) {
    return Error{"a signature file has four lines, found " + std::to_string(lines.size())};
  }
  if (!lines[0].starts_with(kUntrustedPrefix)) {
    return Error{"the first line is not an untrusted comment"};
  }
  const auto sig = decode_base64_bytes(lines[1]);
  if (!sig) {
    return Error{"signature line: " + sig.error()};
  }
  // 74 = 2 algorithm bytes + 8 key-id bytes + 64 Ed25519 signature bytes; the copy offsets 2 and
  // 10 below follow from this layout.
  if (sig->size() != 2 + 8 + 64) {
    return Error{"signature line: " + std::to_string(sig->size()) + " bytes instead of 74"};
  }
  MinisignSignature out;
  // The comparison is case-sensitive: "ED" marks the prehashed form and "Ed" the legacy one, and
  // anything else fails before the remaining lines are read.
  const std::string_view alg = std::string_view(*sig).substr(0, 2);
  if (alg == "ED") {
    out.prehashed = true;
  } else if (alg == "Ed") {
    out.prehashed = false;
  } else {
    return Error{"unknown signature algorithm"};
  }
  std::copy_n(sig->begin() + 2, 8, out.key_id.begin());
  std::copy_n(sig->begin() + 10, 64, out.signature.begin());
  if (!lines[2].starts_with(kTrustedPrefix)) {
    return Error{"the third line is not a trusted comment"};
  }
  // Everything after the prefix is kept as it stands, trailing blanks included, since the global
  // signature covers these exact bytes.
  out.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  const auto global = decode_base64_bytes(lines[3]);
  if (!global) {
    return Error{"global signature line: " + global.error()};
  }
  if (global->size() != 64) {
    return Error{"global signature line: " + std::to_string(global->size()) +
                 " bytes instead of 64"};
  }
  std::copy_n(global->begin(), 64, out.global_signature.begin());
  return out;
}

Result<MinisignPublicKey> minisign_decode_public_key(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() != 2) {
    return Error{"a public-key file has two lines, found " + std::to_string(lines.size())};
  }
  if (!lines[0].starts_with(kUntrustedPrefix)) {
    return Error{"the first line is not an untrusted comment"};
  }
  const auto key = decode_base64_bytes(lines[1]);
  if (!key) {
    return Error{"key line: " + key.error()};
  }
  // 42 = 2 + 8 + 32 bytes; only "Ed" is accepted here, so a key line tagged "ED" is refused even
  // though signature lines may carry that tag.
  if (key->size() != 2 + 8 + 32) {
    return Error{"key line: " + std::to_string(key->size()) + " bytes instead of 42"};
  }
  if (std::string_view(*key).substr(0, 2) != "Ed") {
    return Error{"unknown key algorithm"};
  }
  MinisignPublicKey out;
  std::copy_n(key->begin() + 2, 8, out.key_id.begin());
  std::copy_n(key->begin() + 10, 32, out.key.begin());
  return out;
}

struct MinisignHasher::State {
  crypto_generichash_state hash;
};

MinisignHasher::MinisignHasher() : state_(std::make_unique<State>()) {
  ensure_sodium_initialised();
  // Unkeyed BLAKE2b at its largest output of 64 bytes, which the static_assert in finish ties to
  // MinisignDigest; sodium is initialised before the state is touched.
  crypto_generichash_init(&state_->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
}

MinisignHasher::~MinisignHasher() = default;

void MinisignHasher::update(std::string_view bytes) {
  crypto_generichash_update(&state_->hash, bytes_of(bytes), bytes.size());
}

MinisignDigest MinisignHasher::finish() {
  static_assert(crypto_generichash_BYTES_MAX == std::tuple_size_v<MinisignDigest>);
  MinisignDigest digest{};
  crypto_generichash_final(&state_->hash, digest.data(), digest.size());
  return digest;
}

namespace {

Result<void> check_key_id(const MinisignPublicKey& key, const MinisignSignature& signature) {
  if (signature.key_id != key.key_id) {
    return Error{"signature made by key " + minisign_key_id_text(signature.key_id) +
                 ", not by key " + minisign_key_id_text(key.key_id)};
  }
  return ok_result();
}

// The signature over `signed_bytes` (the digest, or the data of a legacy signature),
// then the global signature over the signature bytes and the trusted comment.
Result<void> check_signatures(const MinisignPublicKey& key, const unsigned char* signed_bytes,
                              std::size_t size, const MinisignSignature& signature) {
  // The data signature is checked first, so when both it and the trusted comment are bad, only
  // "signature verification failed" is reported.
  if (crypto_sign_verify_detached(signature.signature.data(), signed_bytes, size, key.key.data()) !=
      0) {
    return Error{"signature verification failed"};
  }
  // The signed text is the 64 signature bytes directly followed by the comment with no separator,
  // e.g. 76 bytes for a 12-character trusted comment.
  std::string global_data(signature.signature.begin(), signature.signature.end());
  global_data += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(), bytes_of(global_data),
                                  global_data.size(), key.key.data()) != 0) {
    return Error{"trusted comment verification failed"};
  }
  return ok_result();
}

constexpr const char* kLegacyRefused = "legacy (not prehashed) signature refused";

}  // namespace

Result<void> minisign_verify(const MinisignPublicKey& key, std::string_view data,
                             const MinisignSignature& signature, bool allow_legacy) {
  ensure_sodium_initialised();
  // The legacy refusal comes before the key-id check, so a legacy signature from another key is
  // reported as refused, not as a key mismatch.
  if (!signature.prehashed && !allow_legacy) return Error{kLegacyRefused};
  if (auto same = check_key_id(key, signature); !same) return same;
  if (signature.prehashed) {
    MinisignHasher hasher;
    hasher.update(data);
    const MinisignDigest digest = hasher.finish();
    return check_signatures(key, digest.data(), digest.size(), signature);
  }
  return check_signatures(key, bytes_of(data), data.size(), signature);
}

Result<void> minisign_verify_digest(const MinisignPublicKey& key, const MinisignDigest& digest,
                                    const MinisignSignature& signature) {
  ensure_sodium_initialised();
  if (!signature.prehashed) return Error{kLegacyRefused};
  if (auto same = check_key_id(key, signature); !same) return same;
  return check_signatures(key, digest.data(), digest.size(), signature);
}

std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  std::uint64_t value = 0;
  // Walks from the last byte to the first, so key_id[7] lands in the top byte: bytes 01 00 00 00
  // 00 00 00 00 give the value 1 and the text "1".
  for (std::size_t i = key_id.size(); i-- > 0;) {
    value = (value << 8) | key_id[i];
  }
  // Sixteen hex digits, the most a 64-bit value needs, plus the terminating null.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(value));
  return buf;
}

}  // namespace vantrel
