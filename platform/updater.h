#pragma once
// The shell's self-updater as the update checks use it. `updater_builder` gives an
// updater for the running version that already holds the configured endpoint and
// public key; the checks append their own endpoints, set a timeout and the digests of
// the release files a signed record lists, ask for a newer version and install it.
// The work is done by an `UpdaterBackend` kept by the shell: the real one (HTTPS
// through the fetch helper, minisign, libarchive) or a fake in tests. Errors are
// values with a one-line text.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantrel {

class ShellHandle;

// What a check found: whether the manifest's version is newer than the running one,
// and what installing it needs.
struct PendingUpdate {
  bool available = false;
  std::string version;  // the manifest's "version" with its leading "v"s removed
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string download_url;
  std::string signature;  // base64 of the archive's minisign signature file
};

struct UpdaterError {
  std::string type;  // the kind of error, a short CamelCase word ("Network", "Signature", ...)
  std::string text;  // the display form: one line
  // The debug form: the kind and the quoted text, one line.
  std::string debug() const;
};

using UpdaterCheckResult = std::variant<PendingUpdate, UpdaterError>;

struct UpdaterRequest {
  std::string current_version;
  std::vector<std::string> endpoints;  // asked in this order
  std::chrono::seconds timeout{30};
  std::string pubkey;  // base64 of a minisign public-key file
  // The SHA-256 digests (64 lower-case hexadecimal digits) of the files the accepted
  // signed release record lists: an archive with any other digest is not installed,
  // so a genuinely signed older archive cannot stand in for the recorded one.
  std::vector<std::string> release_sha256;
};

// What an install gives: the bundle it replaced, where the new version now stands
// (the running executable's own path no longer leads there), or why it failed.
using UpdaterInstallResult = std::variant<std::filesystem::path, UpdaterError>;

class UpdaterBackend {
 public:
  virtual ~UpdaterBackend() = default;
  virtual UpdaterCheckResult check(const UpdaterRequest& request) = 0;
  // Downloads, verifies and installs `update` in place of the running bundle; the
  // bundle's path on success. Does not restart anything.
  virtual UpdaterInstallResult download_and_install(const UpdaterRequest& request,
                                                    const PendingUpdate& update) = 0;
};

struct Updater {
  std::shared_ptr<UpdaterBackend> backend;  // none: every operation fails
  UpdaterRequest request;
};

// The updater backend of the platform the program is built for. Each platform's
// backend folder defines it, and the build links exactly one of them into the
// `vantrel_updater_backend` library.
std::shared_ptr<UpdaterBackend> make_updater_backend();

// An updater for the running version with the configured endpoints and public key.
Updater updater_builder(const ShellHandle& app);
// Appends each URL, percent-decoded, after the endpoints the updater holds; a URL
// the updater holds already (after decoding) is skipped, so every endpoint is asked
// once, in the first position it has.
void updater_set_endpoints(Updater& updater, const std::vector<std::string>& urls);
void updater_set_timeout(Updater& updater, std::chrono::seconds timeout);
// The digests an installed archive must be among (replacing those held); none: no
// archive is installed.
void updater_set_release_sha256(Updater& updater, std::vector<std::string> sha256);
UpdaterCheckResult updater_check(Updater& updater);
UpdaterInstallResult update_download_and_install(Updater& updater, const PendingUpdate& update);

// "%41" -> "A"; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace vantrel
