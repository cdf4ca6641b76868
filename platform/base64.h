#pragma once
// Strict base64 (RFC 4648 standard alphabet, "=" padding required) for the texts
// that carry signatures and public keys.
#include <string>
#include <string_view>

#include "platform/result.h"

namespace vantrel {

// The bytes of `text`; none when it is not strict base64: a length that is not a
// multiple of four, a character outside the alphabet (white space and line breaks
// included), missing or extra padding, or non-zero bits left over in the last
// symbol. The empty text decodes to no bytes.
Result<std::string> decode_base64_bytes(std::string_view text);

// The decoded bytes as UTF-8 text, untrimmed. Errors read "{label} base64: ..." or
// "{label} utf8: ...".
Result<std::string> decode_base64_text(std::string_view text, std::string_view label);

std::string encode_base64(std::string_view bytes);

}  // namespace vantrel
