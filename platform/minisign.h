#pragma once
// Minisign signature and public-key files, verified with libsodium.
//
// Supported: the text forms minisign writes (an "untrusted comment: " line, a base64
// key or signature line, and for signatures a "trusted comment: " line and the base64
// global signature), prehashed Ed25519 signatures ("ED": Ed25519 over the BLAKE2b-512
// digest of the data) and the global signature over the signature and the trusted
// comment.
// Not supported, on purpose: legacy signatures ("Ed": Ed25519 over the raw data) are
// read but refused by `minisign_verify`; encrypted secret keys and signing; CRLF line
// ends and base64 with non-zero leftover bits, both of which minisign itself accepts.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace vantrel {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED"; false for the legacy "Ed"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Reads a signature file's text: exactly four lines separated by single line feeds,
// without surrounding white space (callers trim).
Result<MinisignSignature> minisign_decode_signature(std::string_view text);

// Reads a public-key file's text: exactly two lines, the untrusted comment and the
// key line, without surrounding white space (callers trim).
Result<MinisignPublicKey> minisign_decode_public_key(std::string_view text);

// The BLAKE2b-512 digest of the data, which a prehashed signature signs.
using MinisignDigest = std::array<std::uint8_t, 64>;

// The digest of data handed over in pieces, so that a large file is hashed without
// being held whole.
class MinisignHasher {
 public:
  MinisignHasher();
  ~MinisignHasher();
  MinisignHasher(const MinisignHasher&) = delete;
  MinisignHasher& operator=(const MinisignHasher&) = delete;

  void update(std::string_view bytes);
  // The digest of everything given so far; the hasher is spent afterwards.
  MinisignDigest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Checks that `signature` was made over `data` by `key`: the key ids must agree, the
// signature must verify over the BLAKE2b-512 digest of the data (or over the data
// itself for a legacy signature, when `allow_legacy`), and the global signature
// over the signature bytes followed by the trusted comment.
Result<void> minisign_verify(const MinisignPublicKey& key, std::string_view data,
                             const MinisignSignature& signature, bool allow_legacy);

// As `minisign_verify` without legacy signatures, for data known by its digest only:
// a legacy signature is refused as `minisign_verify` refuses it.
Result<void> minisign_verify_digest(const MinisignPublicKey& key, const MinisignDigest& digest,
                                    const MinisignSignature& signature);

// The key id as minisign prints it: the eight bytes read as a little-endian number,
// in upper-case hexadecimal without leading zeros.
std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& key_id);

}  // namespace vantrel
