#include "platform/linux/updater.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/command.h"
#include "platform/fetch_protocol.h"
#include "platform/http.h"
#include "platform/linux/update_manifest.h"
#include "platform/minisign.h"
#include "platform/sha256.h"
#include "platform/signature.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNoManifest = "Could not fetch a valid release JSON from the remote";

UpdaterError network_error(std::string detail) {
  return UpdaterError{"Network", "curl: " + std::move(detail)};
}

// Error texts and their debug forms are single lines.
UpdaterError one_line(UpdaterError error) {
  std::replace(error.text.begin(), error.text.end(), '\n', ' ');
  std::replace(error.text.begin(), error.text.end(), '\r', ' ');
  return error;
}

std::string user_agent(const UpdaterRequest& request) {
  return "Vantrel/" + request.current_version;
}

struct FileDigests {
  MinisignDigest signed_digest;  // what a prehashed signature signs
  std::string sha256;            // what a release record names the file by
};

// Both digests of the file, read piece by piece in one pass, so the bytes the
// signature covers are the bytes the record is compared with.
Result<FileDigests> file_digests(int fd) {
  MinisignHasher signed_hasher;
  Sha256Hasher sha256_hasher;
  std::array<char, 64 * 1024> buffer{};
  for (off_t offset = 0;;) {
    const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error{std::strerror(errno)};
    }
    if (got == 0) return FileDigests{signed_hasher.finish(), sha256_hasher.finish_hex()};
    const std::string_view piece(buffer.data(), static_cast<std::size_t>(got));
    signed_hasher.update(piece);
    sha256_hasher.update(piece);
    offset += got;
  }
}

}  // namespace

BundleUpdater::BundleUpdater(BundleUpdaterOptions options) : options_(std::move(options)) {}

UpdaterCheckResult BundleUpdater::check(const UpdaterRequest& request) {
  std::optional<UpdaterError> last_manifest_error;
  for (const std::string& endpoint : request.endpoints) {
    auto body = https_get(endpoint, options_.max_manifest_bytes, request.timeout, options_.ca_file,
                          user_agent(request));
    if (!body) continue;
    auto read = read_update_manifest(*body, request.current_version);
    if (auto* update = std::get_if<PendingUpdate>(&read)) return std::move(*update);
    auto& error = std::get<UpdaterError>(read);
    // The running version is not the endpoint's fault: no other endpoint can help.
    if (error.type == "Version") return one_line(std::move(error));
    last_manifest_error = std::move(error);
  }
  if (last_manifest_error) return one_line(std::move(*last_manifest_error));
  return UpdaterError{"Network", kNoManifest};
}

UpdaterInstallResult BundleUpdater::download_and_install(const UpdaterRequest& request,
                                                         const PendingUpdate& update) {
  fs::path bundle;
  std::string executable = options_.executable_name.value_or("vantrel");
  if (options_.bundle) {
    bundle = *options_.bundle;
  } else {
    auto exe = current_exe();
    if (!exe) {
      return one_line({"NotInBundle", "cannot find the running executable: " + exe.error()});
    }
    auto found = bundle_of_executable(*exe);
    if (!found) return one_line({"NotInBundle", found.error()});
    bundle = std::move(*found);
    if (!options_.executable_name) executable = exe->filename().string();
  }

  auto begun = BundleInstall::begin(bundle);
  if (auto* error = std::get_if<UpdaterError>(&begun)) return one_line(std::move(*error));
  BundleInstall& install = std::get<BundleInstall>(begun);

  // The archive goes straight to a file in the staging folder: it is hashed and
  // unpacked from there, never held whole in this process.
  auto file = install.create_archive_file();
  if (!file) return one_line({"Install", file.error()});
  auto fetched = https_get_to_file(update.download_url, file->get(), options_.max_archive_bytes,
                                   request.timeout, options_.ca_file, user_agent(request));
  if (!fetched) {
    std::string_view text = fetched.error();
    if (text.starts_with(fetch_protocol::kBodyWriteFailed)) {
      text.remove_prefix(fetch_protocol::kBodyWriteFailed.size());
      return one_line({"Install", "could not write the downloaded archive: " + std::string(text)});
    }
    return one_line(network_error(fetched.error()));
  }

  // Nothing is unpacked before the exact downloaded bytes verify and are the archive
  // the signed release record lists: a key's signature alone also fits every older
  // archive it ever signed.
  auto digests = file_digests(file->get());
  if (!digests) {
    return one_line({"Install", "could not read the downloaded archive: " + digests.error()});
  }
  const std::array<std::string_view, 1> key{request.pubkey};
  if (auto verified = verify_signed_digest(digests->signed_digest, update.signature, key);
      !verified) {
    return one_line({"Signature", "update archive " + verified.error()});
  }
  const auto& listed = request.release_sha256;
  if (std::find(listed.begin(), listed.end(), digests->sha256) == listed.end()) {
    return UpdaterError{"Signature",
                        "update archive signature: the archive is none of the files the "
                        "signed release record lists"};
  }

  auto error = install.install(file->get(), executable, options_.unpack, options_.swap);
  if (error) return one_line(std::move(*error));
  return bundle;
}

}  // namespace vantrel
