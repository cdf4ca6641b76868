// Arbitrary bytes as base64 text, as a minisign signature file and as a public-key
// file, and as the signature of a fixed signed text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/base64.h"
#include "platform/minisign.h"
#include "platform/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Strict base64 has one spelling per byte string, so decoding and encoding again
  // must give the input back.
  if (const auto bytes = vantrel::decode_base64_bytes(text)) {
    if (vantrel::encode_base64(*bytes) != text) std::abort();
  }
  (void)vantrel::decode_base64_text(text, "signature");

  if (const auto sig = vantrel::minisign_decode_signature(text)) {
    const vantrel::MinisignPublicKey key{sig->key_id, {}};
    (void)vantrel::minisign_verify(key, "vtl-feeds-v1\n1", *sig, false);
  }
  (void)vantrel::minisign_decode_public_key(text);

  const auto verified =
      vantrel::verify_signed("vtl-feeds-v1\n2025061500\nhttps://a.example.net/x.json", text);
  if (!verified && !verified.error().starts_with("signature: ")) std::abort();
  return 0;
}
