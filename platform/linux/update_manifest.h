#pragma once
// Reading an update manifest as the self-updater needs it: the offered version
// compared with the running one by semantic-version precedence, the publication
// date, and the download URL and archive signature for this platform.
//
// Supported: "version" (else "name") with every leading lower-case "v" removed;
// semantic versions 2.0.0 with pre-releases and build metadata; "pub_date" as an RFC
// 3339 date-time; "platforms" with the key "darwin-x86_64", else top-level "url" and
// "signature"; "notes". Other members are ignored.
// Not supported: versions with fewer or more than three numbers, numbers above
// 2^64 - 1, dates without a time or an offset.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/semver.h"
#include "platform/updater.h"

namespace vantrel {

// Success for an RFC 3339 date-time ("2026-12-16T15:58:00Z", "...T15:58:00.5+01:00");
// otherwise an error naming the first fault.
Result<void> check_rfc3339(std::string_view text);

// The platform key this build installs from.
inline constexpr std::string_view kUpdatePlatformKey = "darwin-x86_64";

// Reads a manifest body for the running version `current_version`. A body that is
// not a manifest gives an error of type "Manifest" (or "Version" when the running
// version itself is not a semantic version); texts are one line.
std::variant<PendingUpdate, UpdaterError> read_update_manifest(std::string_view body,
                                                               std::string_view current_version);

}  // namespace vantrel
