// The resolution over its candidates: the winner, the signed version, the events and
// the state files; the outage notice on a fake clock; anti-rollback; learned feed
// lists; no home directory; the hand-off through the runtime's blocking pool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "feeds/feed_list.h"
#include "platform/build_settings.h"
#include "platform/runtime.h"
#include "tests/unit/update/feeds_fixture.h"

namespace vantrel::testing {
namespace {

namespace tt = telemetry_testing;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Only these properties of update_feed_fallback are compared; properties_of drops all others, so
// extra properties on the event do not fail the test.
const std::vector<std::string> kFallbackKeys = {"feed", "feed_index", "failed_feeds", "first_error",
                                                "trigger"};

class FeedResolution : public FeedsFixture {
 protected:
  // The feed property reports the winner as host and port only, without its path.
  std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }
  // A missing file and anything that is not a regular file, such as a directory in its place, both
  // read as nullopt.
  std::optional<std::string> state_text(std::string_view name) const {
    if (!fs::is_regular_file(state_file(name))) return std::nullopt;
    return read_test_file(state_file(name));
  }
  void write_state(std::string_view name, const std::string& text) const {
    write_test_file(state_file(name), text);
  }
  // Round-trips the signed list through the parser and its stored form, giving the exact text the
  // resolution is expected to write.
  std::string stored_feed_list(const FeedSpec& spec) const {
    return feed_list_stored_form(*parse_feed_list(make_feeds(spec)));
  }
};

// One feed URL to resolve: its path on a server and what that path answers, unless one of the
// flags puts it out of reach.
struct Candidate {
  std::string path;
  Route route;
  bool untrusted = false;  // on the server whose CA curl does not trust
  bool refused = false;    // on a port nothing listens on
};

struct ResolutionCase {
  const char* name;
  std::vector<Candidate> candidates;
  std::optional<std::size_t> winner;  // index into the candidate list after repeats
  std::optional<std::string> version;
  std::optional<std::string> first_error;  // of "update_feed_fallback"
  std::optional<std::string> mark_before;
  std::optional<std::string> mark_after;
};

TEST_F(FeedResolution, TheFirstAcceptedCandidateWinsAndFallbacksAreReported) {
  // Both issued counters lie below kBound (2,028,000,000), so only the mark, the signatures and
  // the transport decide these cases.
  const Route ok = serve_manifest(2026053112, "1.2.3");
  const Route newer = serve_manifest(2026060200, "1.2.5");
  // In "older than the mark", a.json's 2026053112 is below the stored mark 2026060100, so it is
  // refused as bad_release and b.json's 2026060200 wins and becomes the mark. In "in the future",
  // a counter equal to kBound is refused, so the bound itself is excluded.
  const std::vector<ResolutionCase> cases = {
      {"first accepted",
       {{"/a.json", ok}, {"/b.json", newer}},
       0,
       "1.2.3",
       std::nullopt,
       std::nullopt,
       "2026053112"},
      {"404, then accepted",
       {{"/a.json", serve_status(404)}, {"/b.json", ok}},
       1,
       "1.2.3",
       "http_error",
       std::nullopt,
       "2026053112"},
      {"untrusted TLS, not a manifest, then accepted",
       {{"/a.json", ok, true}, {"/b.json", serve_body("<html>")}, {"/c.json", newer}},
       2,
       "1.2.5",
       "tls",
       std::nullopt,
       "2026060200"},
      {"refused, then accepted",
       {{"/a.json", ok, false, true}, {"/b.json", ok}},
       1,
       "1.2.3",
       "connect",
       std::nullopt,
       "2026053112"},
      {"bad signature, then accepted",
       {{"/a.json", serve_body(signed_manifest(2026053112, "1.2.3", &test_keys().stranger).dump())},
        {"/b.json", newer}},
       1,
       "1.2.5",
       "bad_release",
       std::nullopt,
       "2026060200"},
      {"older than the mark, then newer",
       {{"/a.json", ok}, {"/b.json", newer}},
       1,
       "1.2.5",
       "bad_release",
       "2026060100",
       "2026060200"},
      {"in the future, then accepted",
       {{"/a.json", serve_manifest(kBound)}, {"/b.json", ok}},
       1,
       "1.2.3",
       "bad_release",
       std::nullopt,
       "2026053112"},
      {"repeats are tried once",
       {{"/a.json", serve_status(404)}, {"/a.json", {}}, {"/b.json", ok}},
       1,
       "1.2.3",
       "http_error",
       std::nullopt,
       "2026053112"},
      {"every candidate fails",
       {{"/a.json", serve_status(404)}, {"/b.json", serve_body("{}")}, {"/c.json", ok, true}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "2026060100",
       "2026060100"},
  };
  // One port with no listener, shared by every refused candidate.
  const std::uint16_t refused_port = closed_port();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_state();
    // An outage in progress: a winner ends it, a resolution without one keeps it.
    write_state(kFeedOutageFileName, "1780000000 0");
    // Without mark_before there is no mark file, and a winner writes its counter as the first
    // mark.
    if (c.mark_before) write_state(kReleaseIssuedFileName, *c.mark_before);
    std::map<std::string, Route> routes;
    std::vector<std::string> urls;
    for (const auto& candidate : c.candidates) {
      // Untrusted candidates go to the second server, which answers Ok by default, so only the TLS
      // failure stops them.
      if (candidate.untrusted) {
        urls.push_back(untrusted_->url(candidate.path));
      } else if (candidate.refused) {
        urls.push_back("https://127.0.0.1:" + std::to_string(refused_port) + candidate.path);
      } else {
        urls.push_back(url(candidate.path));
        // emplace never overwrites, so a repeated path keeps its first route; in "repeats are
        // tried once" /a.json stays a 404.
        routes.emplace(candidate.path, candidate.route);
      }
    }
    serve(routes);
    // The expected endpoint list: each URL once, in order of first appearance.
    std::vector<std::string> distinct;
    for (const auto& u : urls) {
      if (std::find(distinct.begin(), distinct.end(), u) == distinct.end()) distinct.push_back(u);
    }

    tt::ScopedCaptureRecorder recorder;
    ::testing::internal::CaptureStdout();
    const FeedsResolution result = resolve(urls);
    // Fallbacks and failures print nothing; only the events record them.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    if (c.winner) {
      // A winner narrows the endpoints to itself and removes the outage file.
      EXPECT_EQ(result.endpoints, std::vector<std::string>{distinct[*c.winner]});
      EXPECT_EQ(result.signed_version, c.version);
      EXPECT_EQ(state_text(kFeedOutageFileName), std::nullopt);
    } else {
      // With no winner, every distinct candidate is handed on and the outage state is left as
      // written.
      EXPECT_EQ(result.endpoints, distinct);
      EXPECT_EQ(result.signed_version, std::nullopt);
      EXPECT_EQ(state_text(kFeedOutageFileName), "1780000000 0");
    }
    EXPECT_EQ(state_text(kReleaseIssuedFileName), c.mark_after);
    // The mark's writer leaves no temporary file behind, whether or not it wrote.
    EXPECT_FALSE(fs::exists(state_file("update-release-issued.tmp")));

    // Waits for the one fallback event when a later candidate won; otherwise it waits for none,
    // plus a moment to catch strays.
    const auto events = recorded_events(recorder, c.first_error ? 1 : 0);
    if (c.first_error) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0]["event"], "update_feed_fallback");
      const std::string winner_url = distinct[*c.winner];
      Json expected = Json::object();
      expected["feed"] = host();
      // Every distinct candidate before the winner failed once, so the winner's index equals the
      // number of failed feeds, e.g. 2 in the TLS case.
      expected["feed_index"] = *c.winner;
      expected["failed_feeds"] = *c.winner;
      expected["first_error"] = *c.first_error;
      expected["trigger"] = "periodic";
      EXPECT_EQ(properties_of(events[0], kFallbackKeys), expected);
      // Pins the JSON type as well as the value.
      EXPECT_TRUE(events[0]["properties"]["feed_index"].is_number_integer());
    } else {
      EXPECT_THAT(events, IsEmpty());
    }
  }
}

// The winner's record travels with its version: the files it lists with their digests,
// one of which an installed archive must be. Without a winner, none.
TEST_F(FeedResolution, TheWinningRecordsFilesTravelWithItsVersion) {
  ReleaseSpec spec;
  spec.issued = 2026053112;
  // The files come back as Release.notes, then Vantrel.app.tar.gz, the reverse of the order given
  // here.
  spec.files = {{"Vantrel.app.tar.gz", digest_of('b')}, {"Release.notes", digest_of('c')}};
  serve({{"/a.json", serve_body(make_manifest(spec).dump())}});
  const FeedsResolution won = resolve({url("/a.json")});
  EXPECT_EQ(won.signed_version, "1.2.3");
  EXPECT_EQ(won.signed_files, (std::vector<ReleaseFile>{{"Release.notes", digest_of('c')},
                                                        {"Vantrel.app.tar.gz", digest_of('b')}}));

  // With the route gone the server answers not found, so no record wins and no files are handed
  // on.
  serve({});
  EXPECT_THAT(resolve({url("/a.json")}).signed_files, IsEmpty());
}

TEST_F(FeedResolution, ALongOutageIsNoticedOnceAfterFourteenDays) {
  serve({{"/down.json", serve_status(404)}});
  const std::vector<std::string> urls = {url("/down.json")};
  tt::ScopedCaptureRecorder recorder;
  const std::string start = std::to_string(kNow);

  // The first failure starts the outage; the clock stands 1 s short of 14 days, then on it.
  EXPECT_EQ(resolve(urls).endpoints, urls);
  // The outage file holds the start time in seconds, followed by 0 until the notice has been
  // given.
  EXPECT_EQ(state_text(kFeedOutageFileName), start + " 0");
  // 1,209,599 s after the start, one second short of fourteen days, so nothing is said yet.
  clock_->advance(std::chrono::seconds(kFourteenDays - 1));
  resolve(urls);
  EXPECT_EQ(state_text(kFeedOutageFileName), start + " 0");
  EXPECT_THAT(recorded_events(recorder, 0), IsEmpty());
  EXPECT_THAT(shell_.notifier->sent(), IsEmpty());
  EXPECT_THAT(shell_.tray->changes(), IsEmpty());

  // Exactly 1,209,600 s have now passed, which is enough: the notice comes at fourteen days, not
  // only after them.
  clock_->advance(std::chrono::seconds(1));
  ::testing::internal::CaptureStdout();
  const FeedsResolution result = resolve(urls, "launch");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(result.endpoints, urls);
  EXPECT_EQ(result.signed_version, std::nullopt);
  // The second piece turns to 1 so the notice is not repeated.
  EXPECT_EQ(state_text(kFeedOutageFileName), start + " 1");
  auto events = recorded_events(recorder, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "feed_unreachable");
  EXPECT_EQ(properties_of(events[0], {"failed_feeds", "first_error"}),
            (Json{{"failed_feeds", 1}, {"first_error", "http_error"}}));
  // The tray's check_updates item is retitled with the localised updates_unavailable text.
  EXPECT_EQ(shell_.tray->title("check_updates"), t("updates_unavailable"));
  const auto sent = shell_.notifier->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].app_name, "com.vantrel.app");
  EXPECT_EQ(sent[0].title, "Vantrel");
  // The body names the running version, with its placeholder filled in.
  EXPECT_THAT(sent[0].body, HasSubstr("v0.4.19"));
  EXPECT_EQ(sent[0].body.find("{version}"), std::string::npos);

  // Later failures keep the mark and say nothing more.
  clock_->advance(std::chrono::hours(24));
  resolve(urls);
  EXPECT_EQ(state_text(kFeedOutageFileName), start + " 1");
  // The recorder accumulates across the whole test, so a count that is still one means no second
  // notice.
  EXPECT_EQ(recorded_events(recorder, 1).size(), 1u);
  EXPECT_EQ(shell_.notifier->sent().size(), 1u);

  // A winner ends the outage; the next one starts afresh.
  serve({{"/down.json", serve_manifest(2026053112)}});
  EXPECT_EQ(resolve(urls).signed_version, "1.2.3");
  EXPECT_EQ(state_text(kFeedOutageFileName), std::nullopt);
  serve({{"/down.json", serve_status(404)}});
  resolve(urls);
  // A new outage starts from the current fake clock, not from the first outage's start.
  EXPECT_EQ(state_text(kFeedOutageFileName), std::to_string(unix_secs(*clock_)) + " 0");
}

TEST_F(FeedResolution, TheStoredOutageIsReadAsItsTextAllows) {
  const std::string now = std::to_string(kNow);
  const std::string long_ago = std::to_string(kNow - kFourteenDays);
  const std::string nearly = std::to_string(kNow - kFourteenDays + 1);
  const std::string ahead = std::to_string(kNow + 1000);
  struct Case {
    std::string content;
    std::string after;
    bool notice;
  };
  // Empty, non-numeric, single-piece, negative and overflowing starts are discarded, and the
  // outage restarts at now. A start exactly fourteen days old gives the notice even with a plus
  // sign, blanks or a no-break space, and a second piece such as x or yes counts as not yet
  // noticed. A second piece of 1 counts as noticed, even with an extra piece after it. A start
  // ahead of the clock moves to now and keeps its flag, so ahead 1 becomes now 1 with no notice.
  const std::vector<Case> cases = {
      {"", now + " 0", false},
      {"abc 1", now + " 0", false},
      {"12", now + " 0", false},
      {"12 x", "12 1", true},
      {"-5 0", now + " 0", false},
      {"18446744073709551616 0", now + " 0", false},
      {"18446744073709551615 0", now + " 0", false},
      {"+" + long_ago + " 0", long_ago + " 1", true},
      {" " + long_ago + "\t0\n", long_ago + " 1", true},
      {long_ago + "\u00a0" + "0", long_ago + " 1", true},
      {long_ago + " yes", long_ago + " 1", true},
      {long_ago + " 1 extra", long_ago + " 1", false},
      {nearly + " 0", nearly + " 0", false},
      {ahead + " 0", now + " 0", false},
      {ahead + " 1", now + " 1", false},
  };
  // Every case's only candidate fails, so the stored text alone decides the outcome.
  serve({{"/down.json", serve_status(404)}});
  for (const auto& c : cases) {
    SCOPED_TRACE("content: \"" + c.content + "\"");
    clear_state();
    write_state(kFeedOutageFileName, c.content);
    // The notifier keeps earlier cases' notes, so each case counts only what it adds.
    const std::size_t notes_before = shell_.notifier->sent().size();
    tt::ScopedCaptureRecorder recorder;
    resolve({url("/down.json")});
    EXPECT_EQ(state_text(kFeedOutageFileName), c.after);
    EXPECT_EQ(shell_.notifier->sent().size(), notes_before + (c.notice ? 1 : 0));
    EXPECT_EQ(recorded_events(recorder, c.notice ? 1 : 0).size(), c.notice ? 1u : 0u);
  }
}

TEST_F(FeedResolution, AnOutageFileThatCannotBeWrittenNeverGivesTheNotice) {
  serve({{"/down.json", serve_status(404)}});
  // A directory stands where the outage file goes, so every attempt to write the state there
  // fails.
  fs::create_directories(state_file(kFeedOutageFileName));
  tt::ScopedCaptureRecorder recorder;
  ::testing::internal::CaptureStdout();
  // Three failures fourteen days apart, 42 days in all, and still no notice, since no start is
  // ever stored.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(resolve({url("/down.json")}).endpoints, std::vector<std::string>{url("/down.json")});
    clock_->advance(std::chrono::seconds(kFourteenDays));
  }
  // A winner's delete of the "file" fails silently as well.
  serve({{"/down.json", serve_manifest(2026053112)}});
  EXPECT_EQ(resolve({url("/down.json")}).signed_version, "1.2.3");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(fs::is_directory(state_file(kFeedOutageFileName)));
  EXPECT_THAT(shell_.notifier->sent(), IsEmpty());
  EXPECT_THAT(recorded_events(recorder, 0), IsEmpty());
}

TEST_F(FeedResolution, TheMarkBlocksOlderReleasesOnlyWhileItLiesBelowTheBound) {
  struct Case {
    const char* name;
    std::optional<std::string> mark;  // none: no file
    std::uint64_t issued;
    std::optional<std::string> error;
    std::optional<std::string> mark_after;
  };
  const std::string older = "release: older than a release already seen";
  const std::string future = "release: issued counter is in the future";
  // A mark holds releases back only while it is below the bound: 2027999999 refuses 2025061512,
  // but 2028000000 or more is ignored and replaced by the lower counter. Anything other than one
  // non-negative number below 2^64 counts as no mark. An equal counter passes and leaves the
  // mark's text, newline included, untouched. A counter at the bound is refused, and the mark,
  // present or not, stays as it was.
  const std::vector<Case> cases = {
      {"no mark", std::nullopt, 2026053112, std::nullopt, "2026053112"},
      {"equal: not rewritten", "2026053112\n", 2026053112, std::nullopt, "2026053112\n"},
      {"newer replaces", "2026053112", 2026060100, std::nullopt, "2026060100"},
      {"older refused", "2026060100", 2026053112, older, "2026060100"},
      {"older refused, mark with plus", "+2026060100", 2026053112, older, "+2026060100"},
      {"older refused, mark with blanks", " 2026060100\n", 2026053112, older, " 2026060100\n"},
      {"mark just below the bound", "2027999999", 2025061512, older, "2027999999"},
      {"mark at the bound", "2028000000", 2025061512, std::nullopt, "2025061512"},
      {"mark beyond the bound", "9999999999", 2025061512, std::nullopt, "2025061512"},
      {"mark not a number", "abc", 5, std::nullopt, "5"},
      {"mark with a second piece", "12 x", 5, std::nullopt, "5"},
      {"mark empty", "", 5, std::nullopt, "5"},
      {"mark negative", "-1", 5, std::nullopt, "5"},
      {"mark of 2^64", "18446744073709551616", 5, std::nullopt, "5"},
      {"counter at the bound", std::nullopt, kBound, future, std::nullopt},
      {"counter at the bound, mark beyond it", "9999999999", kBound, future, "9999999999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_state();
    if (c.mark) write_state(kReleaseIssuedFileName, *c.mark);
    // Called directly with the data directory, the release's counter and the bound, with no
    // resolution around it.
    auto result = check_release_counter(data_dir(), c.issued, kBound);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result) << result.error();
    }
    EXPECT_EQ(state_text(kReleaseIssuedFileName), c.mark_after);
  }

  // A directory in the mark's place reads as no mark; the failed replacement is dropped.
  clear_state();
  // A directory in the mark's place reads as no mark, so the counter passes and the failed write
  // leaves the directory there.
  fs::create_directories(state_file(kReleaseIssuedFileName));
  EXPECT_TRUE(check_release_counter(data_dir(), 2026053112, kBound));
  EXPECT_TRUE(fs::is_directory(state_file(kReleaseIssuedFileName)));
  // Whatever stands at a name the writer could take for its temporary file, the mark
  // is stored and then holds an older release back.
  with_each_temporary_plant(kReleaseIssuedFileName, "1", [&] {
    // Storing 2026060100 and then refusing 2026053112 shows the mark really was written past the
    // planted file.
    EXPECT_TRUE(check_release_counter(data_dir(), 2026060100, kBound));
    EXPECT_EQ(state_text(kReleaseIssuedFileName), "2026060100");
    auto refused = check_release_counter(data_dir(), 2026053112, kBound);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), older);
  });
  // Without a data directory only the bound applies, and nothing is stored.
  clear_state();
  // 1 passes and kBound does not, so the bound stays exclusive even without a directory.
  EXPECT_TRUE(check_release_counter(std::nullopt, 1, kBound));
  EXPECT_FALSE(check_release_counter(std::nullopt, kBound, kBound));
  EXPECT_FALSE(fs::exists(data_dir()));
}

TEST_F(FeedResolution, ALearnedFeedListIsUsedFromTheNextResolutionOn) {
  const std::string primary = url("/u/latest.json");
  const std::string secondary = url("/latest.json");
  const std::string learned = url("/moved/latest.json");
  FeedSpec spec;
  // The signed list, issued at 2026050100, names /moved/latest.json and the secondary.
  spec.issued = 2026050100;
  spec.urls = {learned, secondary};
  Json manifest = signed_manifest(2026053112);
  manifest["feeds"] = make_feeds(spec);
  serve({{"/u/latest.json", serve_body(manifest.dump())}});

  ::testing::internal::CaptureStdout();
  // The primary wins this resolution. The list it carries is stored and announced once, but it is
  // not used until the next resolution, so /moved is not fetched now.
  FeedsResolution first = resolve({primary, secondary});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "📡 Learned a newer signed update-feed list.\n");
  EXPECT_EQ(first.endpoints, std::vector<std::string>{primary});
  EXPECT_EQ(state_text(kFeedListFileName), stored_feed_list(spec));
  EXPECT_FALSE(fs::exists(state_file("update-feeds.json.tmp")));
  EXPECT_EQ(requests_for("/moved/latest.json"), 0u);

  // The learned URLs come first; the secondary, which the list also holds, is tried
  // once, in the list's position.
  serve({});
  const std::size_t secondary_before = requests_for("/latest.json");
  ::testing::internal::CaptureStdout();
  // With every route gone, the endpoints are the learned list in its own order, followed by the
  // built-in URLs it does not hold: learned, secondary, primary.
  EXPECT_EQ(resolve({primary, secondary}).endpoints,
            (std::vector<std::string>{learned, secondary, primary}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(requests_for("/latest.json"), secondary_before + 1);

  serve({{"/moved/latest.json", serve_manifest(2026053112)}});
  tt::ScopedCaptureRecorder recorder;
  // The first candidate wins, so no fallback event is sent.
  EXPECT_EQ(resolve({primary, secondary}).endpoints, std::vector<std::string>{learned});
  EXPECT_THAT(recorded_events(recorder, 0), IsEmpty());
}

TEST_F(FeedResolution, ALearnedFeedListIsStoredWhateverStandsAtATemporaryName) {
  FeedSpec spec;
  spec.issued = 2026050100;
  spec.urls = {url("/moved/latest.json")};
  Json manifest = signed_manifest(2026053112);
  manifest["feeds"] = make_feeds(spec);
  serve({{"/a.json", serve_body(manifest.dump())}});
  // Whatever is planted, with content "{}", the stored list must end up exactly in its signed
  // stored form.
  with_each_temporary_plant(kFeedListFileName, "{}", [&] {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(resolve({url("/a.json")}).signed_version, "1.2.3");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "📡 Learned a newer signed update-feed list.\n");
    EXPECT_EQ(state_text(kFeedListFileName), stored_feed_list(spec));
  });
}

TEST_F(FeedResolution, OnlyAVerifiedNewerListBelowTheBoundReplacesTheStoredOne) {
  FeedSpec stored;
  stored.issued = 2026050100;
  stored.urls = {url("/stored.json")};
  FeedSpec same_counter = stored;
  same_counter.urls = {url("/other.json")};
  FeedSpec older = same_counter;
  older.issued = 2026040100;
  FeedSpec at_bound = same_counter;
  at_bound.issued = kBound;
  FeedSpec stranger = same_counter;
  stranger.issued = 2026060100;
  stranger.key = &test_keys().stranger;
  FeedSpec newer = same_counter;
  newer.issued = 2026060100;

  struct Case {
    const char* name;
    std::optional<Json> feeds;  // none: no member
    bool learned;
  };
  // Only "newer" has a trusted signature and a counter above the stored 2026050100 and below
  // kBound. Every other case leaves the stored list as it was.
  const std::vector<Case> cases = {
      {"no member", std::nullopt, false},
      {"null", Json(nullptr), false},
      {"not an object", Json("https://x/latest.json"), false},
      {"signed by an untrusted key", make_feeds(stranger), false},
      {"same counter", make_feeds(same_counter), false},
      {"older counter", make_feeds(older), false},
      {"counter at the bound", make_feeds(at_bound), false},
      {"newer", make_feeds(newer), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_state();
    // The stored list points at /stored.json, the only path served. The candidate /a.json answers
    // not found, so the version can only come through the stored list.
    write_state(kFeedListFileName, stored_feed_list(stored));
    Json manifest = signed_manifest(2026053112);
    if (c.feeds) manifest["feeds"] = *c.feeds;
    serve({{"/stored.json", serve_body(manifest.dump())}});
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(resolve({url("/a.json")}).signed_version, "1.2.3");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              c.learned ? "📡 Learned a newer signed update-feed list.\n" : "");
    EXPECT_EQ(state_text(kFeedListFileName), stored_feed_list(c.learned ? newer : stored));
  }
}

TEST_F(FeedResolution, TheBoundComesFromTheFirstReadingAfterTheStoredListWasLoaded) {
  // The clock crosses into a new year after its first reading: the bound is
  // 2,028,000,000 before and 2,029,000,000 after. The stored list reads the clock only
  // once it has verified, so without one the bound is the first reading's.
  constexpr std::int64_t kLastHourOf2026 = 1'798'758'000;
  constexpr std::int64_t kFirstHoursOf2027 = 1'798'765'200;
  // 2,028,010,100 is not below the 2026 bound of 2,028,000,000 but is below the 2027 bound of
  // 2,029,000,000, so only a 2027 reading accepts it.
  constexpr std::uint64_t kBetweenTheBounds = 2'028'010'100;
  FeedSpec spec;
  spec.issued = 2026050100;
  spec.urls = {url("/a.json")};
  const std::string valid = stored_feed_list(spec);
  std::string edited = valid;
  // Replacing the 7-character /a.json with /b.json changes signed text, so this list fails
  // verification.
  edited.replace(edited.find("/a.json"), 7, "/b.json");

  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::optional<std::string> version;
  };
  const std::vector<Case> cases = {
      {"no stored list", std::nullopt, std::nullopt},
      {"a stored list edited after signing", edited, std::nullopt},
      {"a stored list that verifies", valid, "1.2.3"},
  };
  serve({{"/a.json", serve_manifest(kBetweenTheBounds)}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_state();
    if (c.stored) write_state(kFeedListFileName, *c.stored);
    clock_->set_wall_secs(kLastHourOf2026);
    // The hook fires on the first wall-clock read only: it removes itself, then moves the clock
    // into 2027 for every later read.
    clock_->on_wall_read([this] {
      clock_->on_wall_read(nullptr);
      clock_->set_wall_secs(kFirstHoursOf2027);
    });
    // Without a verified list, the release check takes the first, 2026 reading and refuses the
    // counter. A verified list consumes the first reading itself, so the release check sees the
    // 2027 bound and accepts.
    EXPECT_EQ(resolve({url("/a.json")}).signed_version, c.version);
  }
  // Clears the hook in case the last case never read the clock, so later tests do not inherit it.
  clock_->on_wall_read(nullptr);
}

TEST_F(FeedResolution, WithoutAHomeDirectoryNothingIsStoredAndOnlyTheBoundApplies) {
  FeedSpec spec;
  spec.urls = {url("/learned.json")};
  // The manifest also carries a feed list, which without a data directory is neither stored nor
  // announced.
  Json manifest = signed_manifest(2025061512);
  manifest["feeds"] = make_feeds(spec);
  serve({{"/future.json", serve_manifest(kBound)}, {"/ok.json", serve_body(manifest.dump())}});
  auto without_home = [&](const std::vector<std::string>& urls) {
    return resolve_feeds_from(shell_.handle, "manual", FeedSources{urls, std::nullopt});
  };

  tt::ScopedCaptureRecorder recorder;
  ::testing::internal::CaptureStdout();
  // A counter far below any mark is accepted; the one at the bound is not.
  FeedsResolution result = without_home({url("/future.json"), url("/ok.json")});
  // future.json's counter equals kBound and is refused as bad_release, so ok.json wins at index 1.
  EXPECT_EQ(result.endpoints, std::vector<std::string>{url("/ok.json")});
  EXPECT_EQ(result.signed_version, "1.2.3");
  auto events = recorded_events(recorder, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(properties_of(events[0], {"first_error", "trigger"}),
            (Json{{"first_error", "bad_release"}, {"trigger", "manual"}}));

  // A month of total outage gives no notice.
  for (int i = 0; i < 3; ++i) {
    without_home({url("/down.json")});
    clock_->advance(std::chrono::seconds(kFourteenDays));
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(recorded_events(recorder, 1).size(), 1u);
  EXPECT_THAT(shell_.notifier->sent(), IsEmpty());
  // Nothing at all was written under HOME.
  EXPECT_TRUE(fs::is_empty(home_.path()));
}

class ResolveThroughTheRuntime : public FeedResolution {
 protected:
  // Gives the shell a runtime of its own, which resolve_update_feeds hands the resolution to.
  ResolveThroughTheRuntime() { shell_.services->runtime = runtime_; }
  std::shared_ptr<AsyncRuntime> runtime_ = std::make_shared<AsyncRuntime>(1, 1);
};

TEST_F(ResolveThroughTheRuntime, RunsOnTheBlockingPoolWithTheApplicationDataDirectory) {
  FeedSpec spec;
  spec.urls = {url("/learned.json")};
  // The stored list sits in the application data directory under HOME, which resolve_update_feeds
  // must locate by itself.
  write_state(kFeedListFileName, stored_feed_list(spec));
  serve({{"/learned.json", serve_manifest(2026053112)}});
  const FeedsResolution result = resolve_update_feeds(shell_.handle, "manual");
  EXPECT_EQ(result.endpoints, std::vector<std::string>{url("/learned.json")});
  EXPECT_EQ(result.signed_version, "1.2.3");
  // The mark is written in that same directory.
  EXPECT_EQ(state_text(kReleaseIssuedFileName), "2026053112");
}

TEST_F(ResolveThroughTheRuntime, ACancelledTaskGivesTheBuiltInFeedsAndNoSignedVersion) {
  tt::ScopedCaptureRecorder recorder;
  // The next blocking task is dropped, so the resolution never runs.
  runtime_->drop_next_blocking_task_for_testing();
  ::testing::internal::CaptureStdout();
  const FeedsResolution result = resolve_update_feeds(shell_.handle, "launch");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // The result falls back to the built-in primary and secondary feeds from the build settings.
  EXPECT_EQ(result.endpoints,
            (std::vector<std::string>{std::string(settings::update_url_primary),
                                      std::string(settings::update_url_secondary)}));
  EXPECT_EQ(result.signed_version, std::nullopt);
  EXPECT_THAT(recorded_events(recorder, 0), IsEmpty());
  // A dropped resolution stores nothing.
  EXPECT_TRUE(fs::is_empty(home_.path()));
}

}  // namespace
}  // namespace vantrel::testing
