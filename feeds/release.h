#pragma once
// The signed release record of an update manifest: without one that verifies, the
// version a manifest offers is never installed.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/signature.h"

namespace vantrel {

struct ReleaseFile {
  std::string name;    // 1 to 128 of A-Z a-z 0-9 . _ -, not starting with "."
  std::string sha256;  // 64 lower-case hexadecimal digits
  friend bool operator==(const ReleaseFile&, const ReleaseFile&) = default;
};

struct ReleaseRecord {
  std::string version;
  std::vector<ReleaseFile> files;  // sorted by name, then by sha256 (bytewise)
  std::string signature;           // the base64 text as received
  std::uint64_t issued = 0;
};

// The text a release record's signature covers:
//   vtl-release-v1\n<issued>\n<version>\n<name> <sha256>\n... (no final line feed).
// `files` must already be sorted.
std::string release_signed_message(std::uint64_t issued, std::string_view version,
                                   std::span<const ReleaseFile> files);

// Whether `version` has the form of a release version: 1 to 32 bytes, at least two
// dot-separated parts of 1 to 6 ASCII digits each.
bool is_release_version(std::string_view version);

// Reads and verifies the "release" member of a parsed manifest and checks that the
// manifest's own "version" (leading lower-case "v"s removed) names the same version.
// Every error text begins with "release:". The clock bound and anti-rollback are the
// caller's.
Result<ReleaseRecord> parse_release_record(const nlohmann::ordered_json& manifest,
                                           TrustedKeys keys = trusted_keys());

}  // namespace vantrel
