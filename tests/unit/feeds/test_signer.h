#pragma once
// Signing for tests and benchmarks: minisign-compatible signatures made in-process
// with the unencrypted test keys under tests/keys (or with a throw-away key).
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vantrel::testing {

struct SigningKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> secret{};  // Ed25519 secret key (seed and public key)
  std::array<std::uint8_t, 32> public_key{};
};

std::filesystem::path test_keys_dir();

// tests/keys/test-key-<n>.key (unencrypted).
SigningKey load_test_signing_key(int n);
// A fresh random key that no table trusts.
SigningKey make_signing_key();

// The content of tests/keys/test-key-<n>.pub.b64, trimmed.
std::string test_public_key_b64(int n);
// The public-key file text of `key` as minisign writes it, and its base64 text.
std::string public_key_file_text(const SigningKey& key);
std::string public_key_b64(const SigningKey& key);

struct SignOptions {
  bool legacy = false;  // "Ed": Ed25519 over the data itself
  std::string trusted_comment = "timestamp:1750000000\tfile:latest.json";
};

// The signature file text as minisign writes it (four lines, final line feed).
std::string signature_file_text(const SigningKey& key, std::string_view message,
                                const SignOptions& options = {});
// Its base64 text, as a manifest carries it.
std::string sign_base64(const SigningKey& key, std::string_view message,
                        const SignOptions& options = {});

}  // namespace vantrel::testing
