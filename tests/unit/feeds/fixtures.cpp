/*
 * Builds the signed JSON documents that the feeds tests parse, signing them with the shared test
 * keys. test_keys creates its key set once, on the first call, as a function-local static, and
 * both builders fall back to key one when the spec names no key. make_manifest keeps the files in
 * spec order in the JSON but signs them sorted by name and then digest, the order the release
 * parser rebuilds, while make_feeds signs the URLs in list order.
 */
#include "tests/unit/feeds/fixtures.h"

#include <algorithm>

#include "feeds/feed_list.h"
#include "feeds/release.h"

namespace vantrel::testing {

const TestKeys& test_keys() {
  static const TestKeys keys;
  return keys;
}

Json make_manifest(const ReleaseSpec& spec) {
  std::vector<ReleaseFile> sorted;
  Json files = Json::object();
  for (const auto& [name, digest] : spec.files) {
    sorted.push_back({name, digest});
    files[name] = digest;
  }
  std::sort(sorted.begin(), sorted.end(), [](const ReleaseFile& a, const ReleaseFile& b) {
    return a.name != b.name ? a.name < b.name : a.sha256 < b.sha256;
  });
  const SigningKey& key = spec.key != nullptr ? *spec.key : test_keys().one;
  Json release = Json::object();
  release["issued"] = spec.issued;
  release["version"] = spec.version;
  release["files"] = files;
  release["signature"] =
      sign_base64(key, release_signed_message(spec.issued, spec.version, sorted), spec.options);
  Json manifest = Json::object();
  manifest["version"] = spec.manifest_version;
  manifest["notes"] = "Bug fixes.";
  manifest["release"] = release;
  return manifest;
}

Json make_feeds(const FeedSpec& spec) {
  const SigningKey& key = spec.key != nullptr ? *spec.key : test_keys().one;
  Json feeds = Json::object();
  feeds["issued"] = spec.issued;
  feeds["urls"] = spec.urls;
  feeds["signature"] = sign_base64(key, feed_signed_message(spec.issued, spec.urls));
  return feeds;
}

}  // namespace vantrel::testing
