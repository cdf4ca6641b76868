/*
 * Wraps libsodium's incremental SHA-256. The constructor initialises the library and the hash
 * state, update feeds in bytes, and finish_hex finalises the state into the digest and renders it
 * as hexadecimal.
 */
#include "platform/sha256.h"

#include <sodium.h>

#include <array>

#include "platform/sodium_init.h"

namespace vantrel {

struct Sha256Hasher::State {
  crypto_hash_sha256_state hash;
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
  ensure_sodium_initialised();
  crypto_hash_sha256_init(&state_->hash);
}

Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::update(std::string_view bytes) {
  crypto_hash_sha256_update(&state_->hash, reinterpret_cast<const unsigned char*>(bytes.data()),
                            bytes.size());
}

std::string Sha256Hasher::finish_hex() {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&state_->hash, digest.data());
  std::array<char, crypto_hash_sha256_BYTES * 2 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  // hex holds 64 digits plus the NUL that sodium_bin2hex writes, and the NUL is left out of the
  // string.
  return std::string(hex.data(), hex.size() - 1);
}

}  // namespace vantrel
