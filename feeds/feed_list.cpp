#include "feeds/feed_list.h"

#include "feeds/issued.h"
#include "feeds/json_counter.h"
#include "platform/fs.h"
#include "platform/text.h"

namespace vantrel {
namespace {

constexpr std::size_t kMaxUrlBytes = 512;
constexpr std::size_t kMinUrls = 1;
constexpr std::size_t kMaxUrls = 8;
constexpr std::string_view kHttpsPrefix = "https://";

// Unicode White_Space and the C0 and C1 control characters: none of them belongs in
// a URL, and several would split or hide it in the signed text or in a log line.
bool is_forbidden_in_url(char32_t c) {
  if (c <= 0x20 || (c >= 0x7F && c <= 0x9F)) {
    return true;  // controls, tab to carriage return and space, DEL, C1 incl. U+0085
  }
  switch (c) {
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string feed_signed_message(std::uint64_t issued, std::span<const std::string> urls) {
  std::string out = "vtl-feeds-v1\n";
  out += std::to_string(issued);
  for (const auto& url : urls) {
    out += '\n';
    out += url;
  }
  return out;
}

bool is_feed_url(std::string_view url) {
  if (url.size() > kMaxUrlBytes || url.size() <= kHttpsPrefix.size() ||
      !url.starts_with(kHttpsPrefix) || !url.ends_with(".json") || !is_valid_utf8(url)) {
    return false;
  }
  std::size_t pos = 0;
  while (pos < url.size()) {
    if (is_forbidden_in_url(utf8_decode_at(url, pos))) {
      return false;
    }
  }
  return true;
}

Result<FeedList> parse_feed_list(const nlohmann::ordered_json& value, TrustedKeys keys) {
  const auto issued = json_issued_counter(json_member(value, "issued"));
  if (!issued) {
    return Error{"feeds has no issued counter"};
  }
  const auto* urls_json = json_member(value, "urls");
  if (urls_json == nullptr || !urls_json->is_array()) {
    return Error{"feeds has no urls array"};
  }
  // The type of every element is checked before the count, so a long list with a
  // stray number reports the number.
  std::vector<std::string> urls;
  urls.reserve(std::min(urls_json->size(), kMaxUrls + 1));
  for (const auto& element : *urls_json) {
    if (!element.is_string()) {
      return Error{"feeds url is not a string"};
    }
    urls.push_back(element.get<std::string>());
  }
  if (urls.size() < kMinUrls || urls.size() > kMaxUrls) {
    return Error{"feeds must list 1..=8 urls"};
  }
  for (const auto& url : urls) {
    if (!is_feed_url(url)) {
      return Error{"feeds url rejected: " + url};
    }
  }
  const auto* signature = json_member(value, "signature");
  if (signature == nullptr || !signature->is_string() ||
      signature->get_ref<const std::string&>().empty()) {
    return Error{"feeds has no signature"};
  }
  FeedList list{std::move(urls), signature->get<std::string>(), *issued};
  const auto verified =
      verify_signed(feed_signed_message(list.issued, list.urls), list.signature, keys);
  if (!verified) {
    return Error{verified.error()};
  }
  return list;
}

std::string feed_list_stored_form(const FeedList& list) {
  nlohmann::ordered_json stored = nlohmann::ordered_json::object();
  stored["issued"] = list.issued;
  stored["urls"] = list.urls;
  stored["signature"] = list.signature;
  // A list from `parse_feed_list` is valid UTF-8 throughout; replacing rather than
  // throwing keeps a hand-made list from ending the caller.
  return stored.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<FeedList> load_cached_feeds(const std::filesystem::path& app_data_dir,
                                          TrustedKeys keys,
                                          const std::function<std::uint64_t()>& now_secs) {
  const auto text = read_text_file(app_data_dir / kFeedListFileName);
  if (!text) {
    return std::nullopt;
  }
  const auto json = nlohmann::ordered_json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) {
    return std::nullopt;
  }
  auto list = parse_feed_list(json, keys);
  if (!list || list->issued >= issued_counter_bound(now_secs())) {
    return std::nullopt;
  }
  return std::move(list).value();
}

std::optional<FeedList> load_cached_feeds(const std::filesystem::path& app_data_dir) {
  return load_cached_feeds(app_data_dir, trusted_keys(), now_unix_secs);
}

}  // namespace vantrel
