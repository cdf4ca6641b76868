/*
 * Sits between the update checks and an UpdaterBackend. updater_builder copies the backend and the
 * configured request fields from the shell, and the setters edit that request. Check and install
 * pass the request to the backend, or return an "Unsupported" error when there is none.
 */
#include "platform/updater.h"

#include <algorithm>
#include <utility>

#include "platform/shell.h"

namespace vantrel {
namespace {

UpdaterError no_backend() { return UpdaterError{"Unsupported", "no updater on this platform"}; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Puts a backslash before '"' and '\', and writes line feed and carriage return as \n and \r. Type
// "Network" with text a"b gives Network("a\"b").
std::string UpdaterError::debug() const {
  std::string out = type + "(\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '\r') {
      out += "\\r";
      continue;
    }
    out += c;
  }
  return out + "\")";
}

Updater updater_builder(const ShellHandle& app) {
  Updater updater;
  updater.backend = app.services().updater;
  updater.request.current_version = app.config().version;
  updater.request.endpoints = app.config().updater_endpoints;
  updater.request.pubkey = app.config().updater_pubkey;
  return updater;
}

// Each decoded URL is compared byte for byte with every endpoint held, including URLs appended
// earlier in this same call.
void updater_set_endpoints(Updater& updater, const std::vector<std::string>& urls) {
  std::vector<std::string>& endpoints = updater.request.endpoints;
  for (const std::string& url : urls) {
    // The resolved feeds usually hold the configured endpoint again; asking a slow
    // endpoint twice would double the wait for it.
    std::string decoded = percent_decode(url);
    if (std::find(endpoints.begin(), endpoints.end(), decoded) == endpoints.end()) {
      endpoints.push_back(std::move(decoded));
    }
  }
}

void updater_set_timeout(Updater& updater, std::chrono::seconds timeout) {
  updater.request.timeout = timeout;
}

void updater_set_release_sha256(Updater& updater, std::vector<std::string> sha256) {
  updater.request.release_sha256 = std::move(sha256);
}

UpdaterCheckResult updater_check(Updater& updater) {
  if (!updater.backend) return no_backend();
  return updater.backend->check(updater.request);
}

UpdaterInstallResult update_download_and_install(Updater& updater, const PendingUpdate& update) {
  if (!updater.backend) return no_backend();
  return updater.backend->download_and_install(updater.request, update);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Decodes in one pass, without recursion, so "%2541" becomes "%41", not "A". The test needs two
  // bytes after the '%', so a trailing "%4" is copied as it is. Decoded bytes are not checked as
  // UTF-8.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace vantrel
