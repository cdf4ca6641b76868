/*
 * Checks and verifies the signed release record inside an update manifest. parse_release_record
 * checks the record's counter, version and file table, then sorts the files. It rebuilds with
 * release_signed_message the exact text the signature covers and verifies it against the given
 * keys. Only after that does it require the manifest's own unsigned "version" to match. The
 * helpers above it bound each field: dotted decimal versions, plain ASCII file names and lowercase
 * hex SHA-256 digests.
 */
#include "feeds/release.h"

#include <algorithm>

#include "feeds/json_counter.h"

namespace vantrel {
namespace {

constexpr std::size_t kMaxVersionBytes = 32;
constexpr std::size_t kMaxVersionPartDigits = 6;
constexpr std::size_t kMaxFileNameBytes = 128;
constexpr std::size_t kMinFiles = 1;
constexpr std::size_t kMaxFiles = 64;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Only ASCII letters, digits, '.', '_' and '-' are allowed, with no leading dot, so ".." and "a/b"
// both fail.
bool is_file_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxFileNameBytes || name.front() == '.') {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_ascii_digit(c) || c == '.' ||
           c == '_' || c == '-';
  });
}

// Exactly 64 lowercase hex digits; an uppercase digest is rejected rather than folded.
bool is_sha256_text(std::string_view digest) {
  return digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
           return is_ascii_digit(c) || (c >= 'a' && c <= 'f');
         });
}

Error release_error(std::string_view text) { return Error{std::string(text)}; }

// Every leading 'v' is removed, so "vv1.2" compares as "1.2"; an uppercase 'V' is kept.
std::string_view strip_leading_lower_v(std::string_view version) {
  while (version.starts_with('v')) {
    version.remove_prefix(1);
  }
  return version;
}

}  // namespace

// Each file adds a line "name sha256". parse_release_record passes the files sorted, so the text
// does not depend on the order of the JSON members.
std::string release_signed_message(std::uint64_t issued, std::string_view version,
                                   std::span<const ReleaseFile> files) {
  std::string out = "vtl-release-v1\n";
  out += std::to_string(issued);
  out += '\n';
  out += version;
  for (const auto& file : files) {
    out += '\n';
    out += file.name;
    out += ' ';
    out += file.sha256;
  }
  return out;
}

// Example: "1.2" passes with two parts and leading zeros are allowed. "1" fails for having one
// part, "1..2" and "1.2." fail on an empty part, and "1.1234567" fails on a seven-digit part.
bool is_release_version(std::string_view version) {
  if (version.empty() || version.size() > kMaxVersionBytes) {
    return false;
  }
  std::size_t parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = version.find('.', start);
    const std::string_view part =
        version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.size() > kMaxVersionPartDigits ||
        !std::all_of(part.begin(), part.end(), is_ascii_digit)) {
      return false;
    }
    ++parts;
    if (dot == std::string_view::npos) {
      break;
    }
    start = dot + 1;
  }
  return parts >= 2;
}

Result<ReleaseRecord> parse_release_record(const nlohmann::ordered_json& manifest,
                                           TrustedKeys keys) {
  const auto* release = json_member(manifest, "release");
  if (release == nullptr || !release->is_object()) {
    return release_error("release: manifest has no signed release record");
  }

  const auto issued = json_issued_counter(json_member(*release, "issued"));
  if (!issued) {
    return release_error("release: no issued counter");
  }

  const auto* version = json_member(*release, "version");
  if (version == nullptr || !version->is_string() ||
      !is_release_version(version->get_ref<const std::string&>())) {
    return release_error("release: no valid version");
  }

  const auto* files_json = json_member(*release, "files");
  if (files_json == nullptr || !files_json->is_object()) {
    return release_error("release: no files object");
  }
  if (files_json->size() < kMinFiles || files_json->size() > kMaxFiles) {
    return release_error("release: must list 1..=64 files");
  }
  std::vector<ReleaseFile> files;
  files.reserve(files_json->size());
  for (const auto& [name, digest] : files_json->items()) {
    if (!digest.is_string()) {
      return release_error("release: file hash is not a string");
    }
    const auto& digest_text = digest.get_ref<const std::string&>();
    if (!is_file_name(name) || !is_sha256_text(digest_text)) {
      return Error{"release: file entry rejected: " + name};
    }
    files.push_back(ReleaseFile{name, digest_text});
  }
  // Sorting by name, then by digest, fixes the signed order whatever order the manifest lists its
  // members in.
  std::sort(files.begin(), files.end(), [](const ReleaseFile& a, const ReleaseFile& b) {
    return a.name != b.name ? a.name < b.name : a.sha256 < b.sha256;
  });

  const auto* signature = json_member(*release, "signature");
  if (signature == nullptr || !signature->is_string() ||
      signature->get_ref<const std::string&>().empty()) {
    return release_error("release: no signature");
  }

  ReleaseRecord record{version->get<std::string>(), std::move(files), signature->get<std::string>(),
                       *issued};
  const auto verified = verify_signed(
      release_signed_message(record.issued, record.version, record.files), record.signature, keys);
  if (!verified) {
    return Error{"release: " + verified.error()};
  }

  // A manifest that is not an object or has no text "version" cannot name the
  // signed version either.
  const auto* offered = json_member(manifest, "version");
  // A leading 'v' on the offered version is tolerated, so "v1.2.0" matches a signed "1.2.0". The
  // signed version never carries one, since is_release_version admits only digits and dots.
  if (offered == nullptr || !offered->is_string() ||
      strip_leading_lower_v(offered->get_ref<const std::string&>()) != record.version) {
    return release_error("release: manifest version differs from the signed record");
  }
  return record;
}

}  // namespace vantrel
