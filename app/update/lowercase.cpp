// Lower-casing through GLib's Unicode tables.
// Supported: every character with a lower-case form, including the one
// unconditional multi-character mapping (U+0130 to "i" and U+0307).
// Not supported: the context rule for a final capital sigma (it becomes σ, never ς)
// and locale tailoring, which `g_utf8_strdown` would take from the process locale.
#include "app/update/lowercase.h"

#include <glib.h>

#include "platform/text.h"

namespace vantrel {

std::string unicode_lowercase(std::string_view text) {
  const std::string valid = utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  std::size_t pos = 0;
  while (pos < valid.size()) {
    const char32_t c = utf8_decode_at(valid, pos);
    if (c == U'\u0130') {
      out += "i\u0307";
      continue;
    }
    utf8_append(out, static_cast<char32_t>(g_unichar_tolower(static_cast<gunichar>(c))));
  }
  return out;
}

}  // namespace vantrel
