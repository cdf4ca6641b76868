#pragma once
// Replacing the application bundle with the one an update archive holds.
//
// Supported: gzip-compressed tar archives (ustar, pax, GNU) whose entries all lie
// under "Vantrel.app/": directories, regular files (permission bits kept, set-id and
// sticky bits dropped) and relative symbolic links that stay inside the bundle.
// Refused: absolute paths, "..", entries outside "Vantrel.app/", entries written
// through a link or a file, duplicate files, hard links, devices, FIFOs and sockets,
// and archives that unpack to more than the limits allow. Owners, times and extended
// attributes are not restored.
//
// The archive is unpacked into a staging folder beside the bundle (same file
// system); the old bundle is moved into it, the new one moved in its place, and the
// staging folder with the old bundle removed. Any failure before the new bundle is
// in place puts the old one back whole and removes the staging folder.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/result.h"
#include "platform/updater.h"

namespace vantrel {

// The top entry of every update archive.
inline constexpr std::string_view kArchiveBundleName = "Vantrel.app";

// The bundle B of an executable at B/Contents/MacOS/<name>, when B's name ends in
// ".app" (case-sensitive); an error saying so otherwise.
Result<std::filesystem::path> bundle_of_executable(const std::filesystem::path& exe);

struct UnpackLimits {
  std::uint64_t max_bytes = std::uint64_t{1} << 30;  // all files together, unpacked
  std::size_t max_entries = 100000;
};

// The renames of the swap; tests make one fail to see the old bundle come back.
struct SwapOps {
  std::function<Result<void>(const std::filesystem::path&, const std::filesystem::path&)> rename;
};

// Unpacks `archive` (already verified) and puts its "Vantrel.app" in place of
// `bundle`. The new bundle must hold an executable Contents/MacOS/<executable_name>.
// Errors: "Archive" for an archive that is refused or damaged, "Install" for a failed
// file-system step (the text ends with the system's error text).
std::optional<UpdaterError> install_bundle_archive(std::string_view archive,
                                                   const std::filesystem::path& bundle,
                                                   std::string_view executable_name,
                                                   const UnpackLimits& limits = {},
                                                   const SwapOps& ops = {});

}  // namespace vantrel
