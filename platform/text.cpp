/*
 * Byte-level helpers for UTF-8 text (validating, repairing, decoding, encoding, trimming,
 * counting, cutting) and for ASCII text and decimal numbers. valid_sequence is the strict checker
 * shared by is_valid_utf8 and utf8_lossy; utf8_decode_at picks a length from the lead byte alone
 * and is what trim_unicode_whitespace and utf8_prefix_chars step with.
 */
#include "platform/text.h"

#include <limits>

namespace vantrel {
namespace {

// Length of the valid sequence starting at `p`, or 0 with `bad` set to the length of
// the maximal invalid subpart (at least 1).
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  // lo and hi bound only the first continuation byte, excluding overlong forms after 0xE0 and
  // 0xF0, surrogates after 0xED and values past U+10FFFF after 0xF4.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    need = 2;
  } else if (b0 == 0xED) {
    need = 2, hi = 0x9F;
  } else if (b0 == 0xF0) {
    need = 3, lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 3;
  } else if (b0 == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    // 0x80 to 0xC1 and 0xF5 to 0xFF never start a sequence; the invalid subpart is that single
    // byte.
    bad = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    // Running off the end counts as a truncated sequence, with bad set to the bytes seen so far.
    if (i + k >= s.size()) break;
    unsigned char b = byte(i + k);
    unsigned char l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  // k passes need only when every continuation byte was in range.
  if (k > need) return need + 1;
  // For E2 82 41, the loop stops at k = 2 on 0x41, so bad = 2 and the caller resumes at 0x41.
  bad = k;
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t bad = 0;
    std::size_t n = valid_sequence(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t bad = 0;
    std::size_t n = valid_sequence(bytes, i, bad);
    if (n == 0) {
      // Each maximal invalid subpart becomes one replacement sequence, so E2 82 41 turns into that
      // sequence followed by A.
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

char32_t utf8_decode_at(std::string_view text, std::size_t& pos) {
  auto b = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(text[k]));
  };
  char32_t c = b(pos);
  if (c < 0x80) {
    pos += 1;
    return c;
  }
  // The lead byte alone decides the length; continuation bytes are masked to six bits, not
  // checked. For C3 A9: (0x03 << 6) | 0x29 = 0xE9.
  if (c < 0xE0) {
    char32_t r = ((c & 0x1F) << 6) | (b(pos + 1) & 0x3F);
    pos += 2;
    return r;
  }
  if (c < 0xF0) {
    char32_t r = ((c & 0x0F) << 12) | ((b(pos + 1) & 0x3F) << 6) | (b(pos + 2) & 0x3F);
    pos += 3;
    return r;
  }
  char32_t r = ((c & 0x07) << 18) | ((b(pos + 1) & 0x3F) << 12) | ((b(pos + 2) & 0x3F) << 6) |
               (b(pos + 3) & 0x3F);
  pos += 4;
  return r;
}

void utf8_append(std::string& out, char32_t c) {
  auto put = [&](char32_t v) { out.push_back(static_cast<char>(static_cast<unsigned char>(v))); };
  // The value picks the length: 0xE9 becomes 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
  if (c < 0x80) {
    put(c);
  } else if (c < 0x800) {
    put(0xC0 | (c >> 6));
    put(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    put(0xE0 | (c >> 12));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  } else {
    put(0xF0 | (c >> 18));
    put(0x80 | ((c >> 12) & 0x3F));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  }
}

// The code points with Unicode's White_Space property.
bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t start = 0;
  // Steps a whole code point at a time, so multi-byte spaces such as U+3000 are trimmed too.
  while (start < text.size()) {
    std::size_t next = start;
    if (!is_unicode_white_space(utf8_decode_at(text, next))) break;
    start = next;
  }
  std::size_t end = text.size();
  while (end > start) {
    std::size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
    std::size_t probe = begin;
    if (!is_unicode_white_space(utf8_decode_at(text, probe))) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

std::size_t utf8_char_count(std::string_view text) {
  std::size_t n = 0;
  // Counts every byte that is not a continuation byte, so a stray lead or invalid byte counts as a
  // character.
  for (char ch : text) {
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string_view utf8_prefix_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  // Stops when the text runs out, so an n beyond the count returns all of it.
  for (std::size_t k = 0; k < n && pos < text.size(); ++k) utf8_decode_at(text, pos);
  return text.substr(0, pos);
}

std::string utf8_truncate_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_equal_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string escape_control_chars(std::string_view text) {
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      // Each control byte becomes \x and two lower-case hex digits; a newline becomes \x0a.
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  // An empty pattern would match everywhere, so the text is returned unchanged.
  if (from.empty()) return std::string(text);
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    // Searching resumes after the match, so matches never overlap and inserted text is not
    // searched: replacing aa with b in aaa gives ba.
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::optional<unsigned long long> parse_unsigned_decimal(std::string_view text,
                                                         unsigned long long max) {
  // One leading plus sign is accepted; the sign alone, or a minus, yields nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<unsigned long long>(c - '0');
    // Rejects before multiplying: with max 255, value 25 and digit 6, (255 - 6) / 10 = 24 < 25, so
    // 256 fails while 255 passes.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace vantrel
