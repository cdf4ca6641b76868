#include "app/feeds/resolution.h"

#include <algorithm>
#include <cstdint>
#include <future>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "app/feeds/fetch_errors.h"
#include "feeds/feed_list.h"
#include "feeds/issued.h"
#include "feeds/release.h"
#include "localisation/i18n.h"
#include "platform/build_settings.h"
#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/runtime.h"
#include "platform/signature.h"
#include "platform/text.h"
#include "platform/url.h"
#include "telemetry/sender.h"

namespace fs = std::filesystem;

namespace vantrel {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kCurl = "/usr/bin/curl";
// curl refuses larger bodies itself when the server announces the size; the same cap
// on what we read covers a body sent without a length.
constexpr std::size_t kMaxManifestBytes = 1'048'576;
// Above curl's own limits (8 s to connect and 15 s per attempt, twice, 2 s apart), so
// only a curl that hangs regardless meets it.
constexpr std::chrono::milliseconds kCurlBound{60'000};
// Fourteen days of total outage before the user is told once.
constexpr std::uint64_t kOutageNoticeSecs = 1'209'600;

struct FeedFailure {
  std::string url;
  std::string error;
};

struct FeedOutageState {
  std::uint64_t since = 0;
  bool notified = false;
};

struct Winner {
  std::size_t index = 0;
  std::string url;
  AcceptedFeed accepted;
};

std::uint64_t now_secs(const ShellHandle& app) { return unix_secs(app.clock()); }

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  auto value = parse_unsigned_decimal(text, std::numeric_limits<std::uint64_t>::max());
  if (!value) return std::nullopt;
  return static_cast<std::uint64_t>(*value);
}

// The pieces of a state text split at Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  std::optional<std::size_t> start;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t c = utf8_decode_at(text, pos);
    if (is_unicode_white_space(c)) {
      if (start) pieces.push_back(text.substr(*start, at - *start));
      start.reset();
    } else if (!start) {
      start = at;
    }
  }
  if (start) pieces.push_back(text.substr(*start));
  return pieces;
}

// "update-feed-outage": the decimal start of the outage, a blank, "1" or "0". Two
// pieces at least; further ones are ignored. Anything else is no stored state.
std::optional<FeedOutageState> read_outage_state(const fs::path& file) {
  const auto text = read_state_file(file);
  if (!text) return std::nullopt;
  const auto pieces = split_white_space(*text);
  if (pieces.size() < 2) return std::nullopt;
  const auto since = parse_u64(pieces[0]);
  if (!since) return std::nullopt;
  return FeedOutageState{*since, pieces[1] == "1"};
}

// Side writes: failures are dropped, silently. `write_state` may fall back to writing
// the file in place where the folder takes no new file; `write_state_replacing` only
// ever replaces it whole, so the mark is never seen torn.
void write_state(const fs::path& dir, std::string_view name, std::string_view text) {
  if (!create_dir_all(dir)) return;
  (void)write_file(dir / name, text);
}

void write_state_replacing(const fs::path& dir, std::string_view name, std::string_view text) {
  if (!create_dir_all(dir)) return;
  (void)write_file_atomic(dir / name, text);
}

// No candidate won: keep or start the outage, and tell the user once after 14 days.
void record_feed_outage(const ShellHandle& app, const fs::path& dir, std::uint64_t now,
                        const std::vector<FeedFailure>& failures) {
  const auto stored = read_outage_state(dir / kFeedOutageFileName);
  const std::uint64_t since = stored ? std::min(stored->since, now) : now;
  const bool long_outage = now - since >= kOutageNoticeSecs;
  const bool notified_before = stored && stored->notified;
  write_state(dir, kFeedOutageFileName,
              std::to_string(since) + ((notified_before || long_outage) ? " 1" : " 0"));
  if (!long_outage || notified_before) return;

  const std::string first_error =
      failures.empty() ? "other" : std::string(classify_feed_fetch_error(failures.front().error));
  capture("feed_unreachable", {{"failed_feeds", failures.size()}, {"first_error", first_error}});
  app.tray_get_item("check_updates").set_title(t("updates_unavailable"));
  app.show_notification(
      "Vantrel", replace_all(t("updates_unavailable_note"), "{version}", app.config().version));
}

// Stores the winner's signed feed list when it verifies, lies below the clock bound and
// is newer than `stored`, the list this resolution loaded. It is used from the next
// resolution on.
void learn_feed_list(const ShellHandle& app, const fs::path& dir, const Json& manifest,
                     const std::optional<FeedList>& stored) {
  const auto it = manifest.find("feeds");
  if (it == manifest.end() || it->is_null()) return;
  auto list = parse_feed_list(*it);
  if (!list) return;
  if (list->issued >= issued_counter_bound(now_secs(app))) return;
  if (stored && stored->issued >= list->issued) return;
  if (!create_dir_all(dir)) return;
  if (!write_file_atomic(dir / kFeedListFileName, feed_list_stored_form(*list))) return;
  print_stdout("📡 Learned a newer signed update-feed list.");
}

// The host of the winning URL, with its port: the text after "https://" up to the
// first "/".
std::string feed_host(std::string_view url) {
  if (auto parsed = parse_url(url); parsed && parsed->scheme == "https") return parsed->host;
  // Not an address parse_url accepts: the text itself, cut the same way.
  constexpr std::string_view scheme = "https://";
  if (url.starts_with(scheme)) url.remove_prefix(scheme.size());
  return std::string(url.substr(0, url.find('/')));
}

// The two feeds the build names, tried after the learned list.
std::vector<std::string> builtin_feed_urls() {
  return {std::string(settings::update_url_primary), std::string(settings::update_url_secondary)};
}

}  // namespace

// A mark at or above the bound (left by a clock that ran ahead) blocks nothing and is
// replaced by the next accepted counter, even a lower one.
Result<void> check_release_counter(const std::optional<fs::path>& data_dir, std::uint64_t issued,
                                   std::uint64_t bound) {
  if (issued >= bound) return Error{"release: issued counter is in the future"};
  if (!data_dir) return {};
  std::uint64_t seen = 0;
  if (auto text = read_state_file(*data_dir / kReleaseIssuedFileName)) {
    seen = parse_u64(*text).value_or(0);
  }
  if (seen < bound && issued < seen) return Error{"release: older than a release already seen"};
  if (issued != seen) {
    write_state_replacing(*data_dir, kReleaseIssuedFileName, std::to_string(issued));
  }
  return {};
}

Result<AcceptedFeed> accept_feed_candidate(const std::string& url,
                                           const std::optional<fs::path>& data_dir,
                                           std::uint64_t bound) {
  auto body = fetch_feed(url);
  if (!body) return Error{body.error()};
  Json manifest = Json::parse(*body, nullptr, /*allow_exceptions=*/false);
  if (manifest.is_discarded() || !manifest.is_object()) return Error{"not a manifest"};
  const auto version = manifest.find("version");
  if (version == manifest.end() || !version->is_string() ||
      version->get_ref<const std::string&>().empty()) {
    return Error{"not a manifest"};
  }
  auto record = parse_release_record(manifest);
  if (!record) return Error{record.error()};
  if (auto counter = check_release_counter(data_dir, record->issued, bound); !counter) {
    return Error{counter.error()};
  }
  return AcceptedFeed{std::move(*record), std::move(manifest)};
}

std::vector<std::string> curl_feed_args(const std::string& url) {
  return {"--fail",
          "--silent",
          "--show-error",
          "--location",
          "--proto",
          "=https",
          "--proto-redir",
          "=https",
          "--connect-timeout",
          "8",
          "--retry",
          "1",
          "--retry-delay",
          "2",
          "--max-time",
          "15",
          "--max-filesize",
          std::to_string(kMaxManifestBytes),
          url};
}

Result<std::string> fetch_feed_with(const std::string& program, const std::string& url,
                                    std::chrono::milliseconds bound, std::size_t max_output) {
  auto child = Child::spawn(program, curl_feed_args(url));
  if (!child) return Error{"curl: " + child.error()};
  // Standard error is read (so curl never blocks on a full pipe) and then dropped.
  auto output = child->collect(bound, max_output);
  if (!output) return Error{"curl: " + output.error()};
  if (output->exit_code != 0) {
    return Error{"curl exit " + std::to_string(output->exit_code.value_or(-1))};
  }
  if (!is_valid_utf8(output->out)) return Error{"utf8: invalid UTF-8 in the body"};
  return std::move(output->out);
}

Result<std::string> fetch_feed(const std::string& url) {
  return fetch_feed_with(std::string(kCurl), url, kCurlBound, kMaxManifestBytes);
}

FeedsResolution resolve_feeds_from(const ShellHandle& app, const std::string& trigger,
                                   const FeedSources& sources) {
  const auto& dir = sources.data_dir;

  std::vector<std::string> candidates;
  auto add = [&candidates](const std::string& url) {
    if (std::find(candidates.begin(), candidates.end(), url) == candidates.end()) {
      candidates.push_back(url);
    }
  };
  // Read and verified once: the candidates come from it, and a list the winner
  // carries is stored only when it is newer.
  std::optional<FeedList> learned;
  if (dir) learned = load_cached_feeds(*dir, trusted_keys(), [&app] { return now_secs(app); });
  if (learned) {
    for (const auto& url : learned->urls) add(url);
  }
  for (const auto& url : sources.builtin_urls) add(url);

  // One reading for the whole resolution: every candidate meets the same bound.
  const std::uint64_t bound = issued_counter_bound(now_secs(app));

  std::vector<FeedFailure> failures;
  std::optional<Winner> winner;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto accepted = accept_feed_candidate(candidates[i], dir, bound);
    if (!accepted) {
      failures.push_back(FeedFailure{candidates[i], accepted.error()});
      continue;
    }
    winner = Winner{i, candidates[i], std::move(*accepted)};
    break;
  }

  if (dir) {
    const std::uint64_t now = now_secs(app);
    if (!winner) {
      record_feed_outage(app, *dir, now, failures);
    } else {
      (void)remove_file(*dir / kFeedOutageFileName);
      learn_feed_list(app, *dir, winner->accepted.manifest, learned);
    }
  }

  if (!winner) return FeedsResolution{std::move(candidates), std::nullopt, {}};

  if (winner->index > 0) {
    capture("update_feed_fallback",
            {{"feed", feed_host(winner->url)},
             {"feed_index", winner->index},
             {"failed_feeds", failures.size()},
             {"first_error", std::string(classify_feed_fetch_error(failures.front().error))},
             {"trigger", trigger}});
  }
  ReleaseRecord& record = winner->accepted.record;
  return FeedsResolution{{winner->url}, std::move(record.version), std::move(record.files)};
}

FeedsResolution resolve_update_feeds_blocking(ShellHandle app, const std::string& trigger) {
  FeedSources sources{builtin_feed_urls(), app_data_dir(app.config().bundle_identifier)};
  return resolve_feeds_from(app, trigger, sources);
}

FeedsResolution resolve_update_feeds(const ShellHandle& app, const std::string& trigger) {
  const auto& runtime = app.services().runtime;
  if (!runtime) panic("the application has no async runtime");
  auto pending = runtime->spawn_blocking(
      [clone = app, trigger] { return resolve_update_feeds_blocking(clone, trigger); });
  try {
    return pending.get();
  } catch (const std::future_error&) {
    // Cancelled before it delivered: the built-in feeds, and nothing counts as signed.
    return FeedsResolution{builtin_feed_urls(), std::nullopt, {}};
  }
}

}  // namespace vantrel
