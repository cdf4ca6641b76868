#pragma once
// Application bundles as the system lays them out: B/Contents/Info.plist names the
// executable that B/Contents/MacOS holds. The build makes one (Vantrel.app), updates
// replace it whole, and the utility finds its own bundle from its running path.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace vantrel {

// The opener every bundle holds in Contents/MacOS beside its executable: what starts
// the bundle detached, and hands addresses to the desktop.
inline constexpr std::string_view kOpenerName = "vantrel-open";

// The largest Info.plist read; anything larger is not one of ours.
inline constexpr std::size_t kInfoPlistLimit = 64 * 1024;

// The value of "CFBundleExecutable" in B/Contents/Info.plist, when the file is a
// regular file within the size bound and the value is a plain file name (not empty,
// no '/', not "." or ".."). An error says which of these failed.
Result<std::string> bundle_executable_name(const std::filesystem::path& bundle);

// The executable a bundle starts: B/Contents/MacOS/<CFBundleExecutable>.
Result<std::filesystem::path> bundle_executable(const std::filesystem::path& bundle);

// B when `exe` lies in B/Contents/MacOS (names compared byte for byte); none otherwise.
std::optional<std::filesystem::path> bundle_containing(const std::filesystem::path& exe);

// As `bundle_containing`, and only when B's name ends in ".app" after at least one
// character (case-sensitive): an application bundle that an update may replace.
std::optional<std::filesystem::path> app_bundle_containing(const std::filesystem::path& exe);

}  // namespace vantrel
