#pragma once
// Signed manifests and feed lists for the feeds tests.
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/unit/feeds/test_signer.h"

namespace vantrel::testing {

using Json = nlohmann::ordered_json;
using FileEntries = std::vector<std::pair<std::string, std::string>>;

struct TestKeys {
  SigningKey one = load_test_signing_key(1);
  SigningKey two = load_test_signing_key(2);
  SigningKey stranger = make_signing_key();
  std::string pub1 = test_public_key_b64(1);
  std::string pub2 = test_public_key_b64(2);
  std::array<std::string_view, 2> table{pub1, pub2};
};
const TestKeys& test_keys();

inline std::string digest_of(char c) { return std::string(64, c); }

struct ReleaseSpec {
  std::uint64_t issued = 2025061512;
  std::string version = "1.2.3";
  FileEntries files{{"Vantrel_0.4.20_x64.app.tar.gz", digest_of('a')}};
  const SigningKey* key = nullptr;  // key no. 1 when none
  SignOptions options{};
  std::string manifest_version = "v1.2.3";
};

// {"version": ..., "release": {"issued", "version", "files", "signature"}}, the
// signature over the files in sorted order.
Json make_manifest(const ReleaseSpec& spec);

struct FeedSpec {
  std::uint64_t issued = 2025061500;
  std::vector<std::string> urls{"https://feeds.example.net/vantrel/latest.json",
                                "https://mirror.example.org/latest.json"};
  const SigningKey* key = nullptr;  // key no. 1 when none
};

Json make_feeds(const FeedSpec& spec);

}  // namespace vantrel::testing
