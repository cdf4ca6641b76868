#include "platform/linux/updater.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "feeds/verify.h"
#include "platform/command.h"
#include "platform/http.h"
#include "platform/linux/update_manifest.h"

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

}  // namespace

CurlUpdater::CurlUpdater(CurlUpdaterOptions options) : options_(std::move(options)) {}

UpdaterCheckResult CurlUpdater::check(const UpdaterRequest& request) {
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

std::optional<UpdaterError> CurlUpdater::download_and_install(const UpdaterRequest& request,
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

  auto archive = https_get(update.download_url, options_.max_archive_bytes, request.timeout,
                           options_.ca_file, user_agent(request));
  if (!archive) return one_line(network_error(archive.error()));

  // Nothing is unpacked before the exact downloaded bytes verify.
  const std::array<std::string_view, 1> key{request.pubkey};
  if (auto verified = verify_signed(*archive, update.signature, key); !verified) {
    return one_line({"Signature", "update archive " + verified.error()});
  }

  auto error = install_bundle_archive(*archive, bundle, executable, options_.unpack, options_.swap);
  if (error) return one_line(std::move(*error));
  return std::nullopt;
}

}  // namespace vantrel
