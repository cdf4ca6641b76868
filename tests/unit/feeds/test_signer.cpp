/*
 * Makes minisign-format keys and signatures inside the test process. Keys come either from the
 * unencrypted key files in the test-keys directory, read at fixed byte offsets, or fresh from
 * libsodium, and both kinds fill the same SigningKey. public_key_file_text and signature_file_text
 * build the line layout minisign writes. The _b64 variants wrap that whole text in base64 once
 * more, the form the verifier tests pass in.
 */
#include "tests/unit/feeds/test_signer.h"

#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/base64.h"
#include "platform/minisign.h"
#include "platform/sodium_init.h"

namespace vantrel::testing {
namespace {

// Reads in binary mode so the bytes arrive unchanged. A missing file throws, which fails the test
// that asked for the key.
std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read " + file.string());
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Strips only trailing line feeds, carriage returns and spaces, so "abc \r\n" becomes "abc".
// Leading white space stays.
std::string trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

// Copies a fixed byte array into a std::string so that tags, ids and signatures can be joined with
// +.
std::string as_bytes(const auto& array) { return std::string(array.begin(), array.end()); }

}  // namespace

std::filesystem::path test_keys_dir() { return VANTREL_TEST_KEYS_DIR; }

SigningKey load_test_signing_key(int n) {
  const std::string text = read_file(test_keys_dir() / ("test-key-" + std::to_string(n) + ".key"));
  // Takes the second line, the text between the first and second line feeds; the first line is the
  // untrusted comment.
  const std::string line =
      text.substr(text.find('\n') + 1, text.find('\n', text.find('\n') + 1) - text.find('\n') - 1);
  const auto raw = decode_base64_bytes(line);
  // "Ed", KDF "\0\0" (no password), checksum "B2", salt 32, opslimit 8, memlimit 8,
  // key id 8, secret key 64, checksum 32.
  if (!raw || raw->size() != 158 || raw->compare(0, 2, "Ed") != 0 || (*raw)[2] != 0 ||
      (*raw)[3] != 0) {
    throw std::runtime_error("not an unencrypted minisign secret key");
  }
  SigningKey key;
  // The offsets follow the layout above: 2+2+2+32+8+8 = 54 bytes come before the key id, the
  // 64-byte secret starts at 54+8 = 62, and 62+64+32 = 158 is the whole blob.
  std::copy_n(raw->begin() + 54, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 62, 64, key.secret.begin());
  // An Ed25519 secret key ends with its public key, so the public key is the last 32 bytes of the
  // secret, from offset 62+32.
  std::copy_n(raw->begin() + 62 + 32, 32, key.public_key.begin());
  return key;
}

SigningKey make_signing_key() {
  // libsodium must be initialised before keypair generation and randombytes_buf.
  ensure_sodium_initialised();
  SigningKey key;
  crypto_sign_keypair(key.public_key.data(), key.secret.data());
  // The key id is random, so the key matches no entry of a trusted table by id.
  randombytes_buf(key.key_id.data(), key.key_id.size());
  return key;
}

std::string test_public_key_b64(int n) {
  return trim(read_file(test_keys_dir() / ("test-key-" + std::to_string(n) + ".pub.b64")));
}

std::string public_key_file_text(const SigningKey& key) {
  // The key line is the base64 of 2 + 8 + 32 = 42 bytes, which is 56 characters.
  return "untrusted comment: minisign public key " + minisign_key_id_text(key.key_id) + "\n" +
         encode_base64("Ed" + as_bytes(key.key_id) + as_bytes(key.public_key)) + "\n";
}

std::string public_key_b64(const SigningKey& key) {
  return encode_base64(public_key_file_text(key));
}

std::string signature_file_text(const SigningKey& key, std::string_view message,
                                const SignOptions& options) {
  ensure_sodium_initialised();
  std::array<unsigned char, 64> sig{};
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  // The legacy "Ed" form signs the message itself. The default "ED" form signs a 64-byte unkeyed
  // BLAKE2b hash of it.
  if (options.legacy) {
    crypto_sign_detached(sig.data(), nullptr, data, message.size(), key.secret.data());
  } else {
    std::array<unsigned char, 64> digest{};
    crypto_generichash(digest.data(), digest.size(), data, message.size(), nullptr, 0);
    crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), key.secret.data());
  }
  // The global signature covers the 64 signature bytes followed by the trusted comment. Editing
  // the comment therefore invalidates it, while the first signature still matches the message.
  const std::string global_data = as_bytes(sig) + options.trusted_comment;
  std::array<unsigned char, 64> global{};
  crypto_sign_detached(global.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(global_data.data()),
                       global_data.size(), key.secret.data());
  // Four lines result: the untrusted comment, the base64 of tag + key id + signature, the trusted
  // comment, and the base64 of the global signature.
  return "untrusted comment: signature from minisign secret key\n" +
         encode_base64(std::string(options.legacy ? "Ed" : "ED") + as_bytes(key.key_id) +
                       as_bytes(sig)) +
         "\ntrusted comment: " + options.trusted_comment + "\n" + encode_base64(as_bytes(global)) +
         "\n";
}

std::string sign_base64(const SigningKey& key, std::string_view message,
                        const SignOptions& options) {
  return encode_base64(signature_file_text(key, message, options));
}

}  // namespace vantrel::testing
