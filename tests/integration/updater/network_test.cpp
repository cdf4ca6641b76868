// The updater against loopback HTTPS servers with a test CA.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/update/update_errors.h"
#include "platform/fs.h"
#include "platform/linux/updater.h"
#include "platform/sha256.h"
#include "tests/integration/updater/test_archive.h"
#include "tests/support/capture_server.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/feeds/test_signer.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CaptureServer;
using testing::Route;
using testing::TempDir;
using testing::tree_of;
using testing::write_test_file;

// The only platform entry is darwin-x86_64, the key the updater reads, so the version argument
// alone decides availability.
std::string manifest(const std::string& version) {
  return R"({"version": ")" + version +
         R"(", "platforms": {"darwin-x86_64": {"url": "https://x/a.tar.gz", "signature": "c2ln"}}})";
}

Route answer(int status, std::string body) {
  Route r;
  r.status = status;
  r.body = std::move(body);
  return r;
}
Route file_answer(fs::path file) {
  Route r;
  r.body_file = std::move(file);
  r.content_type = "application/gzip";
  return r;
}
Route redirect(int status, std::string location) {
  Route r;
  r.status = status;
  r.location = std::move(location);
  return r;
}
// The server never answers this route, so only the request timeout can end the fetch.
Route hang() {
  Route r;
  r.hang = true;
  return r;
}

std::string sha256_of(std::string_view bytes) {
  Sha256Hasher hasher;
  hasher.update(bytes);
  return hasher.finish_hex();
}

// Paths in the order the server received them, used to show which endpoints were tried and which
// never were.
std::vector<std::string> paths_asked(const CaptureServer& server) {
  std::vector<std::string> paths;
  for (const auto& r : server.records()) paths.push_back(r.path);
  return paths;
}

class UpdaterNetwork : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.running()); }

  // Each request claims running version 0.4.19 and carries the public key of test key 1, the key
  // good_signature signs with.
  UpdaterRequest request(std::vector<std::string> endpoints) const {
    UpdaterRequest r;
    r.current_version = "0.4.19";
    r.endpoints = std::move(endpoints);
    r.timeout = 10s;
    r.pubkey = testing::test_public_key_b64(1);
    return r;
  }
  // A ca_file pointing at the server's CA lets TLS to the loopback server verify. Clearing it
  // leaves only the system bundle.
  BundleUpdaterOptions options() const {
    BundleUpdaterOptions o;
    o.ca_file = server_.ca_file();
    o.bundle = bundle_;
    return o;
  }

  // Paths without a route answer 404. dir_ must stay declared before bundle_, because members
  // initialize in declaration order and bundle_ is built from dir_.path().
  CaptureServer server_{CaptureServer::Answer::NotFound};
  TempDir dir_;
  fs::path bundle_ = dir_.path() / "Applications" / "Vantrel.app";
};

// /first.json has no route and gets a 404, so /second.json decides. /third.json, which would offer
// 9.9.9, is never requested.
TEST_F(UpdaterNetwork, TheFirstUsableManifestDecides) {
  server_.set_routes({{"/second.json", answer(200, manifest("v0.4.20"))},
                      {"/third.json", answer(200, manifest("9.9.9"))}});
  BundleUpdater updater(options());
  auto result = updater.check(request(
      {server_.url("/first.json"), server_.url("/second.json"), server_.url("/third.json")}));
  ASSERT_TRUE(std::holds_alternative<PendingUpdate>(result))
      << std::get<UpdaterError>(result).debug();
  const auto& update = std::get<PendingUpdate>(result);
  EXPECT_TRUE(update.available);
  EXPECT_EQ(update.version, "0.4.20");
  EXPECT_EQ(paths_asked(server_), (std::vector<std::string>{"/first.json", "/second.json"}));
  const auto records = server_.records();
  const auto& asked = records.back();
  EXPECT_EQ(asked.method, "GET");
  // The User-Agent carries the running version from the request.
  EXPECT_EQ(asked.header_values("User-Agent"), std::vector<std::string>{"Vantrel/0.4.19"});
}

TEST_F(UpdaterNetwork, MovesOnPastEveryKindOfFailure) {
  // A valid manifest padded with spaces to one byte past 1 MiB, so only a cap on the body size can
  // reject it.
  write_test_file(dir_.path() / "big.json",
                  manifest("1.0.0") + std::string((std::size_t{1} << 20) + 1, ' '));
  server_.set_routes({
      {"/error.json", answer(500, manifest("1.0.0"))},
      {"/hang.json", hang()},
      {"/to-http.json",
       redirect(302, "http://127.0.0.1:" + std::to_string(server_.port()) + "/good.json")},
      {"/big.json", file_answer(dir_.path() / "big.json")},
      {"/good.json", answer(200, manifest("1.0.0"))},
  });
  BundleUpdater updater(options());
  // Of these seven endpoints, only the 500, the hang, the redirect and the oversized body reach
  // the server, which gives the count of four checked below. The closed port, the file URL and the
  // string that is not a URL never arrive.
  auto r = request({server_.url("/error.json"), server_.url("/hang.json"),
                    server_.url("/to-http.json"), server_.url("/big.json"),
                    "https://127.0.0.1:1/closed-port.json", "file:///etc/passwd", "not a url"});
  // A shorter timeout keeps the hanging endpoint from slowing the test.
  r.timeout = 2s;
  auto result = updater.check(r);
  ASSERT_TRUE(std::holds_alternative<UpdaterError>(result));
  EXPECT_EQ(std::get<UpdaterError>(result).text,
            "Could not fetch a valid release JSON from the remote");
  // The redirect to plain http was not followed.
  for (const auto& path : paths_asked(server_)) EXPECT_NE(path, "/good.json");
  EXPECT_EQ(paths_asked(server_).size(), 4u);

  // A redirect that stays on https is followed.
  server_.set_routes({{"/moved.json", redirect(301, server_.url("/good.json"))},
                      {"/good.json", answer(200, manifest("1.0.0"))}});
  EXPECT_TRUE(
      std::holds_alternative<PendingUpdate>(updater.check(request({server_.url("/moved.json")}))));
}

// The reported error is the last manifest error seen, not a transport one. In the first check, the
// 404 from /missing.json comes after /no-url.json yet does not replace its text. In the second,
// the HTML parse error comes last. With no endpoints at all, only the generic text is left.
TEST_F(UpdaterNetwork, WithoutAUsableManifestTheLastManifestErrorIsReported) {
  server_.set_routes(
      {{"/no-platform.json", answer(200, R"({"version": "1.0.0", "platforms": {}})")},
       {"/html.json", answer(200, "<html>\n</html>")},
       {"/no-url.json", answer(200, R"({"version": "1.0.0", "signature": "s"})")}});
  BundleUpdater updater(options());
  auto result = updater.check(request(
      {server_.url("/html.json"), server_.url("/no-url.json"), server_.url("/missing.json")}));
  ASSERT_TRUE(std::holds_alternative<UpdaterError>(result));
  EXPECT_EQ(std::get<UpdaterError>(result).text,
            "the `url` field was not set on the updater response");

  result = updater.check(request({server_.url("/no-platform.json"), server_.url("/html.json")}));
  ASSERT_TRUE(std::holds_alternative<UpdaterError>(result));
  EXPECT_EQ(std::get<UpdaterError>(result).text.rfind("the response is not valid JSON: ", 0), 0u);
  // debug() must stay on one line too, although the HTML body held a line break.
  EXPECT_EQ(std::get<UpdaterError>(result).debug().find('\n'), std::string::npos);

  result = updater.check(request({}));
  ASSERT_TRUE(std::holds_alternative<UpdaterError>(result));
  EXPECT_EQ(std::get<UpdaterError>(result).text,
            "Could not fetch a valid release JSON from the remote");
}

// Without the test CA the server's certificate cannot be verified, so this endpoint fails like any
// other and ends in the generic text.
TEST_F(UpdaterNetwork, AServerTheSystemDoesNotTrustIsSkipped) {
  server_.set_routes({{"/good.json", answer(200, manifest("1.0.0"))}});
  BundleUpdaterOptions o = options();
  o.ca_file.reset();  // the system's bundle, which does not hold the test CA
  auto result = BundleUpdater(o).check(request({server_.url("/good.json")}));
  ASSERT_TRUE(std::holds_alternative<UpdaterError>(result));
  EXPECT_EQ(std::get<UpdaterError>(result).text,
            "Could not fetch a valid release JSON from the remote");
}

// Installing from the loopback server into a bundle in a temporary folder.
class UpdaterDownload : public UpdaterNetwork {
 protected:
  // Each test starts from an installed old bundle and a snapshot of its file tree, plus a good
  // archive served at /Vantrel.app.tar.gz. Failing cases compare against the snapshot to show the
  // bundle was left untouched.
  void SetUp() override {
    UpdaterNetwork::SetUp();
    testing::write_bundle(bundle_, "old");
    old_tree_ = tree_of(bundle_);
    archive_ = testing::make_tar_gz(testing::good_bundle_entries());
    write_test_file(dir_.path() / "Vantrel.app.tar.gz", archive_);
    server_.set_routes({{"/Vantrel.app.tar.gz", file_answer(dir_.path() / "Vantrel.app.tar.gz")}});
  }

  // A PendingUpdate as a check would return it, aimed at the given path on the loopback server.
  PendingUpdate update(std::string signature, std::string path = "/Vantrel.app.tar.gz") const {
    PendingUpdate u;
    u.available = true;
    u.version = "0.4.20";
    u.current_version = "0.4.19";
    u.download_url = server_.url(path);
    u.signature = std::move(signature);
    return u;
  }
  std::string good_signature() const {
    return testing::sign_base64(testing::load_test_signing_key(1), archive_);
  }
  // A request as a check hands it over: the signed release record lists the archive
  // among other files.
  UpdaterRequest install_request() const {
    UpdaterRequest r = request({});
    r.release_sha256 = {sha256_of("notes"), sha256_of(archive_)};
    return r;
  }
  // The error of an install; none when it succeeded.
  static std::optional<UpdaterError> failure(UpdaterInstallResult result) {
    if (auto* error = std::get_if<UpdaterError>(&result)) return std::move(*error);
    return std::nullopt;
  }

  void expect_old_bundle_whole() const { testing::expect_bundle_as_it_was(bundle_, old_tree_); }

  std::string archive_;
  std::map<std::string, std::string> old_tree_;
};

// /latest only redirects to the archive, so this install needs the download to follow an https
// redirect. The result must match the archive's entries rooted at Vantrel.app.
TEST_F(UpdaterDownload, InstallsAVerifiedArchiveFetchedThroughARedirect) {
  server_.set_routes({{"/Vantrel.app.tar.gz", file_answer(dir_.path() / "Vantrel.app.tar.gz")},
                      {"/latest", redirect(302, server_.url("/Vantrel.app.tar.gz"))}});
  BundleUpdater updater(options());
  auto installed =
      updater.download_and_install(install_request(), update(good_signature(), "/latest"));
  ASSERT_TRUE(std::holds_alternative<fs::path>(installed))
      << std::get<UpdaterError>(installed).debug();
  EXPECT_EQ(std::get<fs::path>(installed), bundle_);
  EXPECT_EQ(tree_of(bundle_), tree_of(testing::good_bundle_entries(), "Vantrel.app"));
}

// The archive must carry a signature of the release key over its exact bytes and be
// one of the files the signed release record lists: a key's signature alone also fits
// every older archive it ever signed. Either failure is a signature failure.
TEST_F(UpdaterDownload, AnArchiveThatIsNotTheSignedReleaseIsNeverUnpacked) {
  // What a newer release would hold; the archive served is an older one, genuinely
  // signed.
  std::vector<testing::TarEntry> newer = testing::good_bundle_entries();
  // The one extra file makes the newer archive's bytes, and so its hash, differ from archive_.
  newer.push_back(testing::tar_file("Vantrel.app/Contents/Resources/newer.txt", "newer"));
  const std::string newer_sha256 = sha256_of(testing::make_tar_gz(newer));
  struct Case {
    const char* name;
    std::string signature;
    std::vector<std::string> listed;
  };
  // The rows are: the wrong key, a signature over bytes one space longer, the legacy option of
  // sign_base64, text that is not base64, and an empty signature. The last two rows carry a
  // correct signature whose archive hash is missing from the listed record, or whose record is
  // empty.
  const Case cases[] = {
      {"other key", testing::sign_base64(testing::load_test_signing_key(2), archive_),
       install_request().release_sha256},
      {"other bytes", testing::sign_base64(testing::load_test_signing_key(1), archive_ + " "),
       install_request().release_sha256},
      {"legacy", testing::sign_base64(testing::load_test_signing_key(1), archive_, {true}),
       install_request().release_sha256},
      {"not base64", "not base64!", install_request().release_sha256},
      {"empty", "", install_request().release_sha256},
      {"signed, but the record lists another archive", good_signature(), {newer_sha256}},
      {"signed, but no record lists anything", good_signature(), {}},
  };
  BundleUpdater updater(options());
  for (const Case& c : cases) {
    // Each row gets a fresh request carrying its own list. The old bundle is checked after every
    // row, so no rejected archive may touch the installed files.
    UpdaterRequest r = install_request();
    r.release_sha256 = c.listed;
    auto error = failure(updater.download_and_install(r, update(c.signature)));
    ASSERT_TRUE(error.has_value()) << c.name;
    EXPECT_EQ(error->type, "Signature") << c.name;
    EXPECT_EQ(classify_update_error(error->text), "signature_invalid") << error->text;
    expect_old_bundle_whole();
  }
}

TEST_F(UpdaterDownload, DownloadFailuresAreCurlErrors) {
  struct Case {
    const char* name;
    std::string url;
    std::size_t cap;
    const char* text;
  };
  server_.set_routes(
      {{"/Vantrel.app.tar.gz", file_answer(dir_.path() / "Vantrel.app.tar.gz")},
       {"/to-http", redirect(302, "http://127.0.0.1:" + std::to_string(server_.port()) +
                                      "/Vantrel.app.tar.gz")}});
  const std::string plain_http =
      "http://127.0.0.1:" + std::to_string(server_.port()) + "/Vantrel.app.tar.gz";
  const std::size_t size = archive_.size();
  // A cap one byte below the archive size trips the size limit, and an unrouted path gives the
  // 404. Plain http, a redirect into http and a file URL are all refused by protocol.
  const Case cases[] = {
      {"too large", server_.url("/Vantrel.app.tar.gz"), size - 1,
       "curl: Maximum file size exceeded"},
      {"not found", server_.url("/gone.tar.gz"), size, "curl: HTTP status 404"},
      {"redirect to http", server_.url("/to-http"), size, "curl: Unsupported protocol"},
      {"plain http", plain_http, size, "curl: Unsupported protocol"},
      {"local file", "file://" + (dir_.path() / "Vantrel.app.tar.gz").string(), size,
       "curl: Unsupported protocol"},
  };
  for (const Case& c : cases) {
    // Each row builds a fresh updater, since max_archive_bytes is set through its options.
    BundleUpdaterOptions o = options();
    o.max_archive_bytes = c.cap;
    PendingUpdate u = update(good_signature());
    u.download_url = c.url;
    auto error = failure(BundleUpdater(o).download_and_install(install_request(), u));
    ASSERT_TRUE(error.has_value()) << c.name;
    EXPECT_EQ(error->type, "Network") << c.name;
    EXPECT_EQ(error->text, c.text) << c.name;
    expect_old_bundle_whole();
  }
}

TEST_F(UpdaterDownload, ABodyTheDiskCannotTakeIsAnInstallErrorNotANetworkOne) {
  // A 256 KiB body is written against a 64 KiB soft limit set below.
  write_test_file(dir_.path() / "big.tar.gz", std::string(256 * 1024, 'x'));
  server_.set_routes({{"/big.tar.gz", file_answer(dir_.path() / "big.tar.gz")}});
  // The helper inherits a file size limit that the body passes, as a full disk would
  // stop it.
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Copying old_limit keeps the hard limit, so only the soft one is lowered and it can be raised
  // back.
  rlimit small = old_limit;
  small.rlim_cur = 64 * 1024;
  // With SIGXFSZ ignored, a write past the limit fails with EFBIG, whose text is File too large,
  // instead of the signal ending the process.
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto error = failure(BundleUpdater(options()).download_and_install(
      install_request(), update(good_signature(), "/big.tar.gz")));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  // The limit and handler are restored before any assertion, because a failing ASSERT returns at
  // once and would leave the process under the small limit.
  ASSERT_TRUE(error.has_value());
  // The body is not archive_, yet the error is Install rather than Signature, so the failed write
  // stops the install before any signature check.
  EXPECT_EQ(error->type, "Install");
  EXPECT_EQ(error->text, "could not write the downloaded archive: File too large");
  expect_old_bundle_whole();
}

// Without a bundle the updater stops before any request, which the empty server records confirm.
TEST_F(UpdaterDownload, OutsideABundleNothingIsDownloaded) {
  BundleUpdaterOptions o = options();
  o.bundle.reset();  // the test program does not run from a bundle
  auto error =
      failure(BundleUpdater(o).download_and_install(install_request(), update(good_signature())));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->type, "NotInBundle");
  EXPECT_NE(error->text.find("not inside an application bundle"), std::string::npos);
  EXPECT_TRUE(server_.records().empty());
  expect_old_bundle_whole();
}

TEST_F(UpdaterDownload, ErrorTextsStayOnOneLineWhenPathsHoldLineBreaks) {
  // The bundle is moved under a folder whose name holds a line break, and the options point at
  // that new place.
  const fs::path odd = dir_.path() / "two\nlines" / "Vantrel.app";
  fs::create_directories(odd.parent_path());
  fs::rename(bundle_, odd);
  BundleUpdaterOptions o = options();
  o.bundle = odd;
  // The system's own text for a failed rename, which names the path as it is.
  o.swap.exchange = [](const fs::path&, const fs::path&) { return EINVAL; };
  // Together with the exchange stub failing with EINVAL, this rename stub moves into a folder that
  // does not exist and whose name holds a line break. Any system error text naming that path would
  // therefore carry the break.
  o.swap.rename = [&](const fs::path& from, const fs::path&) {
    return rename_file(from, dir_.path() / "missing\nfolder" / "x");
  };
  auto error =
      failure(BundleUpdater(o).download_and_install(install_request(), update(good_signature())));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->type, "Install");
  EXPECT_EQ(error->text.find('\n'), std::string::npos) << error->text;
  EXPECT_EQ(error->debug().find('\n'), std::string::npos);
  // The failed install leaves the old bundle whole at its moved location.
  EXPECT_TRUE(fs::exists(odd / "Contents/Resources/old-only.txt"));
}

}  // namespace
}  // namespace vantrel
