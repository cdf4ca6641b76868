#pragma once
// Update feed resolution: before every update check, decide which manifest URLs the
// updater may use and which version it may install.
//
// The feeds are tried one after the other with curl: the learned signed feed list
// first, then the two built-in URLs. The first whose manifest carries a signed release
// record that verifies, lies below the clock bound and is not older than the newest
// record already seen wins. Three state files in the application data directory
// carry what one resolution learns to the next: the anti-rollback mark
// ("update-release-issued"), the start of a total outage ("update-feed-outage") and
// the last learned feed list ("update-feeds.json").
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "feeds/release.h"
#include "platform/result.h"
#include "platform/shell.h"

namespace vantrel {

struct FeedsResolution {
  // The winning URL alone, or every candidate in order when none won.
  std::vector<std::string> endpoints;
  // The version the verified signed release record names; none when no feed won.
  std::optional<std::string> signed_version;
  // The files that record lists with their SHA-256 digests; empty when no feed won.
  std::vector<ReleaseFile> signed_files;
};

// How an update check gets its feeds: `resolve_update_feeds` in the product, a scripted
// resolution in tests.
using FeedsResolver = std::function<FeedsResolution(const ShellHandle&, const std::string&)>;

// Runs the resolution on the runtime's blocking pool and waits for it. Never fails:
// when the blocking task cannot deliver, the two built-in URLs and no signed version.
FeedsResolution resolve_update_feeds(const ShellHandle& app, const std::string& trigger);

// The resolution itself; runs on a blocking-pool thread.
FeedsResolution resolve_update_feeds_blocking(ShellHandle app, const std::string& trigger);

// ---- The pieces of the resolution, also reached by the tests. ----

inline constexpr std::string_view kReleaseIssuedFileName = "update-release-issued";
inline constexpr std::string_view kFeedOutageFileName = "update-feed-outage";

// What one resolution works from: the built-in URLs tried after the learned list, and
// the application data directory (none without a home directory: nothing is read,
// stored or deleted then).
struct FeedSources {
  std::vector<std::string> builtin_urls;
  std::optional<std::filesystem::path> data_dir;
};

// The resolution over explicit sources; `resolve_update_feeds_blocking` gives it the
// build's two URLs and `app_data_dir`. Wall-clock readings go through `app.clock()`.
FeedsResolution resolve_feeds_from(const ShellHandle& app, const std::string& trigger,
                                   const FeedSources& sources);

// One manifest fetched with "/usr/bin/curl" (https only, also after redirects; an HTTP
// error status fails; 8 s to connect, 15 s per attempt, one retry, at most 1,048,576
// bytes). Failure texts: "curl: {err}" when curl cannot be started or run to its end,
// "curl exit {code}" when it fails (-1 when a signal ended it), "utf8: {err}" for a
// body that is not UTF-8.
Result<std::string> fetch_feed(const std::string& url);

// `fetch_feed` with another program in curl's place, a bound on the whole run (the
// child is killed and reaped when it passes) and a cap on the output kept.
Result<std::string> fetch_feed_with(const std::string& program, const std::string& url,
                                    std::chrono::milliseconds bound, std::size_t max_output);

// The arguments given to curl for `url`, in order.
std::vector<std::string> curl_feed_args(const std::string& url);

// The clock bound and the anti-rollback mark for an accepted record's counter: an
// error "release: issued counter is in the future" at or above `bound`, "release:
// older than a release already seen" below a stored mark that itself lies below
// `bound`. Otherwise the mark in `data_dir` becomes `issued` (when it differs), by
// atomic replacement; a failed write is dropped.
Result<void> check_release_counter(const std::optional<std::filesystem::path>& data_dir,
                                   std::uint64_t issued, std::uint64_t bound);

struct AcceptedFeed {
  ReleaseRecord record;
  nlohmann::ordered_json manifest;
};

// One candidate through the acceptance steps, in order: fetched, a manifest with a
// non-empty "version", a signed release record that verifies, `check_release_counter`.
// The failure text of the first step that fails.
Result<AcceptedFeed> accept_feed_candidate(const std::string& url,
                                           const std::optional<std::filesystem::path>& data_dir,
                                           std::uint64_t bound);

}  // namespace vantrel
