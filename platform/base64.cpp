#include "platform/base64.h"

#include <sodium.h>

#include <algorithm>

#include "platform/sodium_init.h"
#include "platform/text.h"

namespace vantrel {

namespace {

bool is_base64_symbol(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

}  // namespace

Result<std::string> decode_base64_bytes(std::string_view text) {
  ensure_sodium_initialised();
  // libsodium 1.0.18 reads every byte from 0x80 up as a base64 symbol (its lookup
  // works on a signed char), so the alphabet is checked here first.
  if (!std::all_of(text.begin(), text.end(), is_base64_symbol)) {
    return Error{"invalid base64 text (a character outside the standard alphabet)"};
  }
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  // No ignore set and no end pointer: libsodium then fails unless every character
  // was consumed, which is what makes white space and trailing junk errors.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return Error{"invalid base64 text (padding or leftover bits)"};
  }
  out.resize(len);
  return out;
}

Result<std::string> decode_base64_text(std::string_view text, std::string_view label) {
  auto bytes = decode_base64_bytes(text);
  if (!bytes) {
    return Error{std::string(label) + " base64: " + bytes.error()};
  }
  if (!is_valid_utf8(*bytes)) {
    return Error{std::string(label) + " utf8: the decoded bytes are not valid UTF-8"};
  }
  return std::move(bytes).value();
}

std::string encode_base64(std::string_view bytes) {
  ensure_sodium_initialised();
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace vantrel
