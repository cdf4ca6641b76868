// One feed candidate: the curl child and its failure texts, and the acceptance steps
// in their order, against loopback HTTPS servers and stand-ins for curl.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "tests/unit/update/feeds_fixture.h"

namespace vantrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Adds a per-test folder on top of FeedsFixture, where body files for the server and shell scripts
// that stand in for curl are written.
class FetchFeed : public FeedsFixture {
 protected:
  // A file in the test's own folder holding exactly `bytes`.
  std::filesystem::path body_file(const std::string& name, const std::string& bytes) const {
    const auto file = files_.path() / name;
    // The stream is a temporary, so it is closed and flushed at the end of this statement and the
    // file is complete before its path is returned.
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }
  // An executable shell script standing in for curl.
  std::string stand_in(const std::string& name, const std::string& script) const {
    const auto file = files_.path() / name;
    // Each script runs under /bin/sh when started in curl's place, so a test can control curl's
    // arguments, output, exit code and timing.
    testing::write_test_executable(file, "#!/bin/sh\n" + script);
    return file.string();
  }

  TempDir files_;
};

// One row of the acceptance table: the loop checks accepted_version when it is set and error
// otherwise.
struct CandidateCase {
  const char* name;
  Route route;
  // Either the failure text (a prefix when `prefix`), or the version accepted.
  std::optional<std::string> error;
  // Set where the tail of the text varies, such as the UTF-8 detail or the signature error, so
  // only its start is compared.
  bool prefix = false;
  std::optional<std::string> accepted_version;
};

TEST_F(FetchFeed, EachStepOfTheAcceptanceGivesItsFailureText) {
  // A manifest with a string version but no signed record, so it passes the shape checks and fails
  // at the release step.
  Json no_release = Json::object();
  no_release["version"] = "1.2.3";
  // The version string is moved to "name", so the shape check finds no version even though
  // everything else is signed.
  Json only_name = signed_manifest(2026053112);
  only_name.erase("version");
  only_name["name"] = "1.2.3";
  Json numeric_version = signed_manifest(2026053112);
  numeric_version["version"] = 123;
  Json empty_version = signed_manifest(2026053112);
  empty_version["version"] = "";
  Json other_version = signed_manifest(2026053112);
  other_version["version"] = "1.2.4";
  // Exactly the largest body curl lets through: the manifest padded with blanks.
  std::string largest = signed_manifest(2026053112, "2.0.0").dump();
  // JSON allows trailing whitespace, so the padded body still parses; a 300-byte dump gets
  // 1,048,276 blanks. The dump must be shorter than the cap, or the count wraps.
  largest.append(1'048'576 - largest.size(), ' ');

  // A redirect to plain http on the same server; curl is limited to https for redirects and ends
  // with exit 1.
  Route redirect_http = serve_status(302);
  redirect_http.location = "http://127.0.0.1:" + std::to_string(server_->port()) + "/plain.json";
  Route redirect_https = serve_status(302);
  redirect_https.location = url("/moved.json");
  Route oversized;
  // One byte over the cap, so curl's own size check refuses it with exit 63 before any parsing.
  oversized.body_file = body_file("big.json", std::string(1'048'577, ' '));
  Route exact;
  exact.body_file = body_file("exact.json", largest);
  Route latin1;
  // The lone 0xE9 byte is not valid UTF-8, so this body fails the UTF-8 step even though it is
  // otherwise a JSON object.
  latin1.body_file = body_file("latin1.json", "{\"version\": \"1.2.3\", \"notes\": \"caf\xe9\"}");

  // The rows follow the acceptance steps in order: the fetch, UTF-8, the manifest's shape, the
  // signed record, the version match, the counter bound, then the cases that are accepted.
  const std::vector<CandidateCase> cases = {
      {"404", serve_status(404), "curl exit 22", false, std::nullopt},
      {"500", serve_status(500), "curl exit 22", false, std::nullopt},
      {"redirect to plain http", redirect_http, "curl exit 1", false, std::nullopt},
      {"body over 1,048,576 bytes", oversized, "curl exit 63", false, std::nullopt},
      {"body not UTF-8", latin1, "utf8: ", true, std::nullopt},
      {"not JSON", serve_body("<html>hello</html>"), "not a manifest", false, std::nullopt},
      {"JSON array", serve_body("[1, 2]"), "not a manifest", false, std::nullopt},
      {"no version", serve_body(R"({"release": {}})"), "not a manifest", false, std::nullopt},
      {"only name", serve_body(only_name.dump()), "not a manifest", false, std::nullopt},
      {"version a number", serve_body(numeric_version.dump()), "not a manifest", false,
       std::nullopt},
      {"version empty", serve_body(empty_version.dump()), "not a manifest", false, std::nullopt},
      {"no release", serve_body(no_release.dump()),
       "release: manifest has no signed release record", false, std::nullopt},
      {"signed by an untrusted key",
       serve_body(signed_manifest(2026053112, "1.2.3", &test_keys().stranger).dump()),
       "release: signature: ", true, std::nullopt},
      {"manifest names another version", serve_body(other_version.dump()),
       "release: manifest version differs from the signed record", false, std::nullopt},
      {"counter at the bound", serve_manifest(kBound), "release: issued counter is in the future",
       false, std::nullopt},
      {"counter just below the bound", serve_manifest(kBound - 1, "3.0.0"), std::nullopt, false,
       "3.0.0"},
      {"redirect to https followed", redirect_https, std::nullopt, false, "1.2.3"},
      {"body of exactly 1,048,576 bytes", exact, std::nullopt, false, "2.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // /moved.json always serves a valid manifest at 1.2.3, so the followed https redirect has
    // somewhere to land.
    serve({{"/feed.json", c.route}, {"/moved.json", serve_manifest(2026053112)}});
    // A counter equal to kBound is refused as in the future, while kBound - 1 is accepted.
    auto result = accept_feed_candidate(url("/feed.json"), data_dir(), kBound);
    if (c.accepted_version) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->record.version, *c.accepted_version);
      EXPECT_TRUE(result->manifest.is_object());
    } else {
      ASSERT_FALSE(result);
      if (c.prefix) {
        EXPECT_THAT(result.error(), StartsWith(*c.error));
      } else {
        EXPECT_EQ(result.error(), *c.error);
      }
    }
    // Resets the server and state between rows so that no route or stored result carries over into
    // the next case.
    clear_state();
  }
}

TEST_F(FetchFeed, ConnectionAndCertificateFailuresAreCurlExitCodes) {
  // Nothing listens on this port, so the connection is refused and curl exits with 7.
  auto refused = fetch_feed("https://127.0.0.1:" + std::to_string(closed_port()) + "/latest.json");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "curl exit 7");

  // The other server's certificate comes from a CA that curl was not given.
  auto untrusted = fetch_feed(untrusted_->url("/latest.json"));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error(), "curl exit 60");
  // No request is recorded because the TLS handshake fails before any HTTP request reaches the
  // server.
  EXPECT_EQ(untrusted_->records().size(), 0u);
}

TEST_F(FetchFeed, CurlGetsItsArgumentsInOrderEmptyInputAndItsErrorsAreDropped) {
  const auto args_file = files_.path() / "args";
  const auto stdin_file = files_.path() / "stdin";
  // The script records its arguments one per line and its stdin, writes noise to stderr, and
  // prints {} as the body.
  const std::string program =
      stand_in("curl", "printf '%s\\n' \"$@\" > '" + args_file.string() + "'\ncat > '" +
                           stdin_file.string() + "'\necho 'curl: (6) noise' >&2\nprintf '{}'\n");
  auto body = fetch_feed_with(program, "https://feeds.example.test/latest.json",
                              std::chrono::seconds(20), 1'048'576);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body, "{}");
  // Fixed order: --max-time 15 sits inside the 20 s bound on the child, and --max-filesize carries
  // the cap passed in.
  EXPECT_EQ(
      lines_of(read_test_file(args_file)),
      (std::vector<std::string>{
          "--fail", "--silent", "--show-error", "--location", "--proto", "=https", "--proto-redir",
          "=https", "--connect-timeout", "8", "--retry", "1", "--retry-delay", "2", "--max-time",
          "15", "--max-filesize", "1048576", "https://feeds.example.test/latest.json"}));
  // An empty file means the child's stdin ended at once; otherwise cat would have blocked until
  // the bound.
  EXPECT_EQ(read_test_file(stdin_file), "");
}

TEST_F(FetchFeed, AChildThatCannotRunToItsEndIsACurlFailure) {
  struct Case {
    const char* name;
    std::string program;
    std::chrono::milliseconds bound;
    std::string error;
    bool prefix;
  };
  // The missing program sits in a folder that does not exist, so the child cannot start; the text
  // after "curl: " comes from the system and varies.
  const std::vector<Case> cases = {
      {"not startable", (files_.path() / "missing" / "curl").string(), std::chrono::seconds(20),
       "curl: ", true},
      {"exit code", stand_in("exit3", "exit 3\n"), std::chrono::seconds(20), "curl exit 3", false},
      {"ended by a signal", stand_in("killed", "kill -KILL $$\n"), std::chrono::seconds(20),
       "curl exit -1", false},
      // A body sent without a length passes curl's own size check.
      {"runaway output", stand_in("flood", "yes '{}'\n"), std::chrono::seconds(20),
       "curl: output over 1048576 bytes", false},
      {"hangs past the bound", stand_in("hang", "exec sleep 600\n"), std::chrono::milliseconds(300),
       "curl: timed out", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    auto result = fetch_feed_with(c.program, url("/latest.json"), c.bound, 1'048'576);
    ASSERT_FALSE(result);
    if (c.prefix) {
      EXPECT_THAT(result.error(), StartsWith(c.error));
    } else {
      EXPECT_EQ(result.error(), c.error);
    }
    // Each case must end within 15 s, long before the 600 s sleep or the endless output would, so
    // the child is stopped rather than waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  }
}

// The cap is on the body, curl's standard output. What curl says on standard error (a
// retry notice, say) neither counts against it nor holds curl up, however much it says.
TEST_F(FetchFeed, OnlyTheBodyCountsAgainstTheCap) {
  const auto exact = body_file("exact", std::string(1'048'576, ' '));
  const auto over = body_file("over", std::string(1'048'577, ' '));
  const std::string notice =
      "echo 'curl: (28) Operation timed out. Will retry in 2 seconds. 1 retries left.' >&2\n";
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::size_t> body_size;  // none: refused as over the cap
  };
  const std::vector<Case> cases = {
      {"body of exactly the cap after a retry notice", notice + "cat '" + exact.string() + "'\n",
       1'048'576},
      {"body of exactly the cap between two floods of standard error",
       "head -c 5000000 /dev/zero >&2\ncat '" + exact.string() +
           "'\nhead -c 5000000 /dev/zero >&2\n",
       1'048'576},
      {"body over the cap after a retry notice", notice + "cat '" + over.string() + "'\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = fetch_feed_with(stand_in("curl", c.script), url("/latest.json"),
                                  std::chrono::seconds(20), 1'048'576);
    if (c.body_size) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->size(), *c.body_size);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "curl: output over 1048576 bytes");
    }
  }
}

// curl's own transfer limit (15 s per attempt, one retry after 2 s) ends a feed that
// never answers, well inside the bound on the child.
TEST_F(FetchFeed, AFeedThatNeverAnswersTimesOut) {
  Route hang;
  // The server accepts the request and never answers.
  hang.hang = true;
  serve({{"/hang.json", hang}});
  auto result = fetch_feed(url("/hang.json"));
  ASSERT_FALSE(result);
  // 28 is the exit code curl gives when its transfer time limit runs out.
  EXPECT_EQ(result.error(), "curl exit 28");
  // Two requests match --retry 1, and together with the 2 s delay they take about 32 s.
  EXPECT_EQ(requests_for("/hang.json"), 2u);  // the first attempt and its retry
}

}  // namespace
}  // namespace vantrel::testing
