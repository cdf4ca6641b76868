/*
 * Turns an update manifest body into a PendingUpdate for the running version, or into one
 * UpdaterError whose type is "Version" when the running version fails to parse and "Manifest" for
 * every fault of the body itself. read_update_manifest reads the fields in a fixed order: the
 * version ("version", else "name"), notes, pub_date, and then the download fields, taken from the
 * platform entry or from the top level through read_download. The date is validated by
 * check_rfc3339, a hand-written scanner whose helpers share one cursor `pos`. Each helper advances
 * `pos` only when it matches, so a failed attempt leaves the cursor where it was.
 */
#include "platform/linux/update_manifest.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "platform/semver.h"

namespace vantrel {
namespace {

using json = nlohmann::json;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads `count` digits at `pos` into `out`; false when they are not all digits.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
  // Bounds are checked before any character is read, so a short tail such as "202" for a
  // four-digit year fails here instead of reading past the end.
  if (pos + count > text.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (!is_digit(c)) return false;
    // Accumulates left to right: "07" gives 0 and then 7. On a failure `out` may hold a partial
    // value and `pos` is unchanged, but every caller returns an error at that point.
    out = out * 10 + (c - '0');
  }
  pos += count;
  return true;
}

// Consumes exactly one character when it is one of `any_of`, and fails without moving at the end
// of the text. This lets check_rfc3339 try "Zz" and then "+-" at the same position.
bool expect(std::string_view text, std::size_t& pos, std::string_view any_of) {
  if (pos >= text.size() || any_of.find(text[pos]) == std::string_view::npos) return false;
  ++pos;
  return true;
}

// Gregorian leap rule, e.g. 2024 and 2000 have 29 days in February while 1900 has 28. `month` must
// already lie in 1..12, because it indexes kDays.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Every fault in the body carries the type "Manifest", so updater.cpp can tell it apart from
// "Version".
UpdaterError manifest_error(std::string text) { return UpdaterError{"Manifest", std::move(text)}; }

// A string member that may be absent or null; an error for any other type.
Result<std::optional<std::string>> optional_string(const json& object, const char* key) {
  auto it = object.find(key);
  // An absent member and an explicit null are treated the same, so "url": null reports "not set"
  // rather than a type error.
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) {
    return Error{std::string("invalid value for `") + key + "`: expected a string, found " +
                 it->type_name()};
  }
  return std::optional<std::string>{it->get<std::string>()};
}

// "url" and "signature" of `object` (the platform entry, or the manifest itself).
std::optional<UpdaterError> read_download(const json& object, PendingUpdate& update) {
  auto url = optional_string(object, "url");
  // The url is checked before the signature, so a body lacking both reports only the url.
  if (!url) return manifest_error(url.error());
  if (!url->has_value())
    return manifest_error("the `url` field was not set on the updater response");
  auto signature = optional_string(object, "signature");
  if (!signature) return manifest_error(signature.error());
  if (!signature->has_value()) {
    return manifest_error("the `signature` field was not set on the updater response");
  }
  // Both fields are written only after both are present, so `update` is left unchanged on any
  // error.
  update.download_url = std::move(**url);
  update.signature = std::move(**signature);
  return std::nullopt;
}

}  // namespace

// Validates only; nothing is parsed out. The date-time separator may be 'T', 't' or a space.
Result<void> check_rfc3339(std::string_view text) {
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!read_digits(text, pos, 4, year) || !expect(text, pos, "-") ||
      !read_digits(text, pos, 2, month) || !expect(text, pos, "-") ||
      !read_digits(text, pos, 2, day)) {
    return Error{"expected a date YYYY-MM-DD"};
  }
  // The month is range-checked before the day, because days_in_month indexes its table by month.
  if (month < 1 || month > 12) return Error{"month out of range"};
  // For example, "2023-02-29" fails here because days_in_month(2023, 2) is 28, while "2024-02-29"
  // passes.
  if (day < 1 || day > days_in_month(year, month)) return Error{"day out of range"};
  if (!expect(text, pos, "Tt ")) return Error{"expected 'T' after the date"};
  if (!read_digits(text, pos, 2, hour) || !expect(text, pos, ":") ||
      !read_digits(text, pos, 2, minute) || !expect(text, pos, ":") ||
      !read_digits(text, pos, 2, second)) {
    return Error{"expected a time hh:mm:ss"};
  }
  // 60 is a leap second.
  if (hour > 23 || minute > 59 || second > 60) return Error{"time out of range"};
  // The fraction may have any number of digits but must have at least one: ".5" passes and a bare
  // "." fails.
  if (pos < text.size() && text[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < text.size() && is_digit(text[pos])) ++pos;
    if (pos == start) return Error{"expected digits after the decimal point"};
  }
  if (expect(text, pos, "Zz")) {
    // offset "Z"
  } else if (expect(text, pos, "+-")) {
    int off_hour = 0, off_minute = 0;
    if (!read_digits(text, pos, 2, off_hour) || !expect(text, pos, ":") ||
        !read_digits(text, pos, 2, off_minute)) {
      return Error{"expected an offset +hh:mm"};
    }
    // Offsets allow hours 0..23 and minutes 0..59, so "+24:00" fails.
    if (off_hour > 23 || off_minute > 59) return Error{"offset out of range"};
  } else {
    return Error{"expected an offset ('Z' or +hh:mm)"};
  }
  // Trailing text after a complete offset is rejected, e.g. "...Z " with a space.
  if (pos != text.size()) return Error{"unexpected characters after the date-time"};
  return ok_result();
}

std::variant<PendingUpdate, UpdaterError> read_update_manifest(std::string_view body,
                                                               std::string_view current_version) {
  // The running version is parsed before the body, so a bad running version gives "Version"
  // whatever the endpoint returned; updater.cpp stops trying endpoints on that type.
  auto current = parse_semver(current_version);
  if (!current) {
    return UpdaterError{"Version",
                        "the running version is not a semantic version: " + current.error()};
  }

  json manifest;
  // Parse exceptions become manifest errors, so a malformed body never throws out of this
  // function.
  try {
    manifest = json::parse(body);
  } catch (const json::exception& e) {
    // The parser's messages are one line; control characters in what it quotes are
    // escaped.
    return manifest_error(std::string("the response is not valid JSON: ") + e.what());
  }
  // Top-level arrays, strings and numbers are rejected before any member lookup.
  if (!manifest.is_object()) return manifest_error("the response is not a JSON object");

  PendingUpdate update;
  update.current_version = std::string(current_version);

  auto version = optional_string(manifest, "version");
  if (!version) return manifest_error(version.error());
  if (!version->has_value()) {
    version = optional_string(manifest, "name");
    if (!version) return manifest_error(version.error());
  }
  if (!version->has_value()) {
    return manifest_error("the `version` field was not set on the updater response");
  }
  std::string_view offered = **version;
  while (!offered.empty() && offered.front() == 'v') offered.remove_prefix(1);
  auto semver = parse_semver(offered);
  if (!semver) return manifest_error("invalid value for `version`: " + semver.error());
  update.version = std::string(offered);
  // Strictly greater: an equal or older offer still returns a complete update, with `available`
  // false.
  update.available = compare_semver(*semver, *current) > 0;

  auto notes = optional_string(manifest, "notes");
  if (!notes) return manifest_error(notes.error());
  update.notes = std::move(*notes);

  auto pub_date = optional_string(manifest, "pub_date");
  if (!pub_date) return manifest_error(pub_date.error());
  // The date is validated only when present, and the original text is stored unchanged.
  if (pub_date->has_value()) {
    auto checked = check_rfc3339(**pub_date);
    if (!checked) return manifest_error("invalid value for `pub_date`: " + checked.error());
  }
  update.pub_date = std::move(*pub_date);

  auto platforms = manifest.find("platforms");
  // A null "platforms" is treated as absent, so the top-level url and signature are used instead.
  if (platforms != manifest.end() && !platforms->is_null()) {
    if (!platforms->is_object()) {
      return manifest_error(
          std::string("invalid value for `platforms`: expected an object, found ") +
          platforms->type_name());
    }
    auto entry = platforms->find(std::string(kUpdatePlatformKey));
    // Once "platforms" is an object, the entry for this key is required; there is no fallback to
    // top-level fields.
    if (entry == platforms->end()) {
      return manifest_error("the platform `" + std::string(kUpdatePlatformKey) +
                            "` was not found on the response `platforms` object");
    }
    if (!entry->is_object()) {
      return manifest_error("invalid value for `platforms." + std::string(kUpdatePlatformKey) +
                            "`: expected an object, found " + entry->type_name());
    }
    if (auto error = read_download(*entry, update)) return *error;
  } else if (auto error = read_download(manifest, update)) {
    return *error;
  }
  return update;
}

}  // namespace vantrel
