#include "platform/linux/updater.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "feeds/verify.h"
#include "platform/command.h"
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

struct Body {
  std::string data;
  std::size_t cap = 0;
  bool over_cap = false;
};

size_t append_capped(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t n = size * count;
  if (n > body->cap - body->data.size()) {
    body->over_cap = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  body->data.append(data, n);
  return n;
}

struct CurlHandle {
  CURL* curl = curl_easy_init();
  ~CurlHandle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

// One GET of `url`: the body of a 2xx answer, at most `cap` bytes, within `timeout`.
Result<std::string> https_get(const std::string& url, std::size_t cap, std::chrono::seconds timeout,
                              const std::optional<fs::path>& ca_file,
                              const std::string& user_agent) {
  static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!curl_ready) return Error{curl_easy_strerror(CURLE_FAILED_INIT)};
  CurlHandle handle;
  if (handle.curl == nullptr) return Error{curl_easy_strerror(CURLE_FAILED_INIT)};
  CURL* curl = handle.curl;

  Body body;
  body.cap = cap;
  // libcurl reads a zero timeout as "none"; every request here is bounded.
  const long timeout_ms = static_cast<long>(
      std::max<std::chrono::milliseconds::rep>(1000, std::chrono::milliseconds(timeout).count()));
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  // Proxy variables in the environment are not honoured.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str());
  // Refused at once when the announced length is already too large.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(cap));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_capped);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  if (ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file->c_str());

  CURLcode code = curl_easy_perform(curl);
  if (body.over_cap) code = CURLE_FILESIZE_EXCEEDED;
  if (code != CURLE_OK) return Error{curl_easy_strerror(code)};
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return Error{"HTTP status " + std::to_string(status)};
  return std::move(body.data);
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
