#pragma once
// The self-updater on Linux: manifests and archives over HTTPS (platform/http.h),
// minisign verification of the archive, and replacement of the application bundle
// that holds the running executable.
//
// Supported: the endpoints in order (a failed request, a status other than 2xx or a
// body that is not a manifest moves on); https only, also for redirects (at most 5);
// no proxy; the system's CA bundle; the request timeout as a limit on each whole
// request; bounded manifests and archives; prehashed minisign signatures; only archives
// whose SHA-256 a signed release record lists. The archive is written by the HTTPS
// helper straight into the install's staging folder, hashed and unpacked from there,
// so its size never shows in this process's memory.
// Not supported: resuming downloads, delta updates, restarting the application
// (the caller relaunches), installing outside an application bundle.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/linux/bundle_install.h"
#include "platform/updater.h"

namespace vantrel {

struct BundleUpdaterOptions {
  // A PEM bundle to trust instead of the system's (tests); none: the system's.
  std::optional<std::filesystem::path> ca_file;
  // The bundle to replace (tests); none: the bundle of the running executable.
  std::optional<std::filesystem::path> bundle;
  // The executable a new bundle must hold in Contents/MacOS; none: the running
  // executable's file name.
  std::optional<std::string> executable_name;
  std::size_t max_manifest_bytes = std::size_t{1} << 20;
  std::size_t max_archive_bytes = std::size_t{200} << 20;
  UnpackLimits unpack;
  SwapOps swap;
};

class BundleUpdater final : public UpdaterBackend {
 public:
  explicit BundleUpdater(BundleUpdaterOptions options = {});

  // The first usable manifest of the request's endpoints. None usable: the error of
  // the last manifest that failed to read, else "Could not fetch a valid release
  // JSON from the remote".
  UpdaterCheckResult check(const UpdaterRequest& request) override;

  // Finds the bundle, starts an install there (see bundle_install.h), downloads the
  // archive into its staging folder, verifies its signature with the request's public
  // key and checks that its SHA-256 is one of the request's release digests before
  // unpacking anything, then swaps the bundle. Returns the bundle's path as found
  // before the download. Errors: "NotInBundle", "Network" ("curl: ..."), "Signature"
  // (also for an archive the release digests do not hold), "Archive", "Install".
  UpdaterInstallResult download_and_install(const UpdaterRequest& request,
                                            const PendingUpdate& update) override;

 private:
  BundleUpdaterOptions options_;
};

}  // namespace vantrel
