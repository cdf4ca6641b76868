#pragma once
// The signed feed list through which the publisher moves the update feeds, and its
// stored form ("update-feeds.json" in the application data directory).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/signature.h"

namespace vantrel {

struct FeedList {
  std::vector<std::string> urls;  // 1 to 8, in list order
  std::string signature;          // the base64 text as received
  std::uint64_t issued = 0;
  friend bool operator==(const FeedList&, const FeedList&) = default;
};

inline constexpr std::string_view kFeedListFileName = "update-feeds.json";

// The text a feed list's signature covers:
//   vtl-feeds-v1\n<issued>\n<url>\n... (no final line feed).
std::string feed_signed_message(std::uint64_t issued, std::span<const std::string> urls);

// Whether `url` may stand in a feed list: at most 512 bytes, "https://" and more,
// ending in ".json", valid UTF-8 without white space or control characters.
bool is_feed_url(std::string_view url);

// Reads and verifies a "feeds" object (or a stored feed list). Errors are the fixed
// texts "feeds has no issued counter", "feeds has no urls array", "feeds url is not a
// string", "feeds must list 1..=8 urls", "feeds url rejected: {url}", "feeds has no
// signature", or the verification error unchanged ("signature: ...").
Result<FeedList> parse_feed_list(const nlohmann::ordered_json& value,
                                 TrustedKeys keys = trusted_keys());

// The stored form: {"issued":N,"urls":[...],"signature":"..."}, compact, without a
// final line feed.
std::string feed_list_stored_form(const FeedList& list);

// The stored list of `app_data_dir` when it reads, parses, verifies against `keys`
// and its counter lies below the clock bound of `now_secs()`; none otherwise,
// silently. The clock is read only once a list has verified, and then once.
std::optional<FeedList> load_cached_feeds(const std::filesystem::path& app_data_dir,
                                          TrustedKeys keys,
                                          const std::function<std::uint64_t()>& now_secs);
// The same with the build's keys and the wall clock.
std::optional<FeedList> load_cached_feeds(const std::filesystem::path& app_data_dir);

}  // namespace vantrel
