#pragma once
// Text helpers shared by the portable modules. Texts are UTF-8 in std::string.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

bool is_valid_utf8(std::string_view bytes);

// Every invalid UTF-8 sequence becomes U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::string_view bytes);

// Decodes one scalar value at `pos` of valid UTF-8 and advances `pos`.
char32_t utf8_decode_at(std::string_view text, std::size_t& pos);
void utf8_append(std::string& out, char32_t c);

bool is_unicode_white_space(char32_t c);

// Removes Unicode White_Space from both ends of valid UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t utf8_char_count(std::string_view text);
// The first `n` scalar values of valid UTF-8 text.
std::string_view utf8_prefix_chars(std::string_view text, std::size_t n);
// At most `max_bytes` bytes, cut at a character boundary.
std::string utf8_truncate_bytes(std::string_view text, std::size_t max_bytes);

// ASCII-only case handling: only A-Z and a-z change; every other byte stays.
char ascii_lower(char c);
bool ascii_equal_ignore_case(std::string_view a, std::string_view b);

std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// The text with each control byte (below 0x20, and 0x7f) written as "\xNN" (two
// lowercase hex digits), so that a text from outside stays on one line; every other
// byte stays as it is.
std::string escape_control_chars(std::string_view text);

// An unsigned decimal number: an optional single leading '+', then ASCII digits only.
// None for anything else, and for values above `max`.
std::optional<unsigned long long> parse_unsigned_decimal(std::string_view text,
                                                         unsigned long long max);

}  // namespace vantrel
