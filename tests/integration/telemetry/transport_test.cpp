/*
 * Exercises the telemetry sender against local capture servers. It checks the body format and
 * headers, that nothing is retried after an error answer, that blocking captures return when a
 * server hangs or is unreachable, that redirects keep the POST and its body, that proxy variables
 * are ignored, that an untrusted certificate stops the request, that the helper used is the one
 * opened even after its path changes, and that plain http is never spoken. Each test points
 * telemetry at a server through a ScopedCaptureTarget that lasts only for its scope.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/http.h"
#include "platform/http_testing.h"
#include "telemetry/exception.h"
#include "telemetry/sender.h"
#include "tests/support/capture_server.h"
#include "tests/support/telemetry_testing.h"
#include "tests/support/temp_dir.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using telemetry_testing::ScopedCaptureTarget;
using testing::CaptureServer;
using testing::Route;
using testing::ScopedEnv;

// Before each test, CI is removed from the environment and the test telemetry setup runs, so
// events are actually posted.
class Transport : public ::testing::Test {
 protected:
  void SetUp() override { telemetry_testing::ensure_test_telemetry(); }
  ScopedEnv no_ci_{"CI", std::nullopt};
};

TEST_F(Transport, PostsOneCompactJsonBodyWithOneContentType) {
  CaptureServer server;
  ASSERT_TRUE(server.running());
  ScopedCaptureTarget target({server.url(), server.ca_file().string()});

  // The blocking capture is awaited alone, so records()[0] is the "quit" event whose quoted,
  // non-ASCII note is checked at the end; the order of the next two is not relied on.
  capture_blocking("quit", {{"note", "a \"quoted\" \u00e9 text"}});
  ASSERT_TRUE(server.wait_for_records(1, 10s));
  capture("background", {});
  capture_exception(update_failed_report("network"));
  ASSERT_TRUE(server.wait_for_records(3, 20s));

  for (const auto& r : server.records()) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/capture/");
    // header_values returns every value of the header, so comparing it with a one-element vector
    // also checks that the header is sent exactly once.
    EXPECT_EQ(r.header_values("Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(r.header_values("Content-Length"),
              std::vector<std::string>{std::to_string(r.body.size())});
    EXPECT_TRUE(r.header_values("Expect").empty());
    json body = json::parse(r.body);
    // Dumping an ordered_json reproduces the parsed key order without whitespace, so equality
    // means the sent body was compact. The first key is api_key and the last is sent_at.
    EXPECT_EQ(r.body, body.dump()) << "compact, in key order";
    EXPECT_EQ(body.begin().key(), "api_key");
    EXPECT_EQ(std::prev(body.end()).key(), "sent_at");
  }
  EXPECT_EQ(json::parse(server.records()[0].body)["properties"]["note"],
            "a \"quoted\" \u00e9 text");
}

struct StatusCase {
  const char* name;
  CaptureServer::Answer answer;
};

// Adding the parameter interface to Transport keeps its SetUp and its CI removal for every answer
// case.
class TransportStatus : public Transport, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(TransportStatus, EachEventIsPostedOnceWhateverTheAnswer) {
  CaptureServer server(GetParam().answer);
  ASSERT_TRUE(server.running());
  ScopedCaptureTarget target({server.url(), server.ca_file().string()});
  capture_blocking("once", {});
  capture("once_in_background", {});
  ASSERT_TRUE(server.wait_for_records(2, 20s));
  // The extra second gives any retry time to arrive before the count is checked.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(server.records().size(), 2u) << "nothing is retried";
}

INSTANTIATE_TEST_SUITE_P(Answers, TransportStatus,
                         ::testing::Values(StatusCase{"not_found", CaptureServer::Answer::NotFound},
                                           StatusCase{"server_error",
                                                      CaptureServer::Answer::ServerError}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(Transport, CaptureBlockingReturnsFromAServerThatNeverAnswers) {
  CaptureServer server(CaptureServer::Answer::Hang);
  ASSERT_TRUE(server.running());
  ScopedCaptureTarget target({server.url(), server.ca_file().string()});
  auto start = std::chrono::steady_clock::now();
  capture_blocking("hangs", {});
  // A liveness bound, not a timing figure: the wait is meant to end after about 2 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Normally the request reached the server and is still waiting for its answer; on a
  // loaded machine the helper's own deadline may pass before it gets there.
  EXPECT_LE(server.records().size(), 1u);
  // Dropping the connection ends the post still waiting, before the target goes.
  server.stop();
}

TEST_F(Transport, CaptureBlockingReturnsWhenTheEndpointIsUnreachable) {
  CaptureServer server;
  ASSERT_TRUE(server.running());
  std::string url = server.url();
  // Stopping the server first leaves its URL pointing at a port with no listener.
  server.stop();
  ScopedCaptureTarget target({url, std::nullopt});
  auto start = std::chrono::steady_clock::now();
  capture_blocking("unreachable", {});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(Transport, RedirectsKeepThePostAndItsBody) {
  CaptureServer server;
  ASSERT_TRUE(server.running());
  // The server's /redirect/ route sends the client on to /capture/. Two records with the same body
  // show that the POST was repeated, not turned into a GET.
  ScopedCaptureTarget target({server.url("/redirect/"), server.ca_file().string()});
  capture("redirected", {});
  ASSERT_TRUE(server.wait_for_records(2, 20s));
  auto records = server.records();
  EXPECT_EQ(records[0].path, "/redirect/");
  EXPECT_EQ(records[1].path, "/capture/");
  EXPECT_EQ(records[1].method, "POST");
  EXPECT_EQ(records[1].body, records[0].body);
}

TEST_F(Transport, ProxySettingsInTheEnvironmentAreIgnored) {
  CaptureServer server;
  ASSERT_TRUE(server.running());
  // Every proxy variable names loopback port 9. If any were honoured, the event could not reach
  // the server and the wait below would fail.
  ScopedEnv https_proxy("https_proxy", std::string("http://127.0.0.1:9"));
  ScopedEnv upper_proxy("HTTPS_PROXY", std::string("http://127.0.0.1:9"));
  ScopedEnv all_proxy("ALL_PROXY", std::string("http://127.0.0.1:9"));
  ScopedCaptureTarget target({server.url(), server.ca_file().string()});
  capture("direct", {});
  EXPECT_TRUE(server.wait_for_records(1, 20s));
}

TEST_F(Transport, ServerOutsideTheTrustedCertificatesGetsNoRequest) {
  CaptureServer server;
  ASSERT_TRUE(server.running());
  // The system's CA bundle does not hold the test CA.
  ScopedCaptureTarget target({server.url(), std::nullopt});
  capture_blocking("untrusted", {});
  // The pause gives a request that wrongly went through time to arrive before the empty check.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(server.records().empty());
}

// Events go through the helper that was opened, whatever later happens at its path: an
// update puts another version's helper there, and a moved bundle leaves nothing.
TEST_F(Transport, EventsGoThroughTheHelperOpenedEvenAfterItsPathChanges) {
  CaptureServer server;
  ASSERT_TRUE(server.running());
  ScopedCaptureTarget target({server.url(), server.ca_file().string()});
  // The helper currently set is saved here, and the Restore destructor sets it back at scope end,
  // even if an assertion returns early.
  auto built = fetch_program();
  ASSERT_TRUE(built.ok()) << built.error();
  struct Case {
    const char* name;
    std::function<void(const fs::path& macos)> change;
  };
  testing::TempDir dir;
  const fs::path marker = dir.path() / "other-helper-ran";
  // Each case copies the built helper into its own MacOS directory, points the sender at the copy,
  // and only then changes that path before capturing.
  const Case cases[] = {
      {"bundle moved",
       [&](const fs::path& macos) { fs::rename(macos, macos.string() + "-moved"); }},
      {"helper removed", [&](const fs::path& macos) { fs::remove(macos / "vantrel-fetch"); }},
      {"another helper in its place",
       [&](const fs::path& macos) {
         const fs::path other = macos / "vantrel-fetch.new";
         // The replacement script touches the marker and then fails. The rename swaps it in under
         // the helper's name in a single step.
         testing::write_test_file(other, "#!/bin/sh\ntouch '" + marker.string() + "'\nexit 1\n");
         fs::permissions(other, fs::perms::owner_all);
         fs::rename(other, macos / "vantrel-fetch");
       }},
  };
  struct Restore {
    fs::path built;
    ~Restore() { http_testing::set_fetch_program(built); }
  } restore{*built};
  // wait_for_records waits for a total count, so sent grows by one per case; for example, the
  // third case waits for 3 records.
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path macos = dir.path() / c.name / "MacOS";
    fs::create_directories(macos);
    fs::copy_file(*built, macos / "vantrel-fetch");
    http_testing::set_fetch_program(macos / "vantrel-fetch");
    c.change(macos);
    capture_blocking(c.name, {});
    EXPECT_TRUE(server.wait_for_records(++sent, 10s));
  }
  // An absent marker shows that the helper placed at the path afterwards never ran.
  EXPECT_FALSE(fs::exists(marker));
}

// A loopback listener that only counts the connections made to it: the kernel
// completes them without an accept, so a client that connected is seen afterwards.
class PlainListener {
 public:
  // The address is zeroed, so its port is 0 and the kernel picks a free one, which getsockname
  // reads back. The non-blocking socket lets connections() stop once the queue is empty.
  PlainListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "no loopback listener";
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~PlainListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  PlainListener(const PlainListener&) = delete;
  PlainListener& operator=(const PlainListener&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/capture/"; }
  std::size_t connections() const {
    std::size_t count = 0;
    // accept4 fails once the queued connections are drained, which ends the loop. Each call
    // therefore consumes what it counts, and a second call sees only newer connections.
    for (int client; (client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++count) {
      ::close(client);
    }
    return count;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(Transport, OnlyHttpsIsSpokenAlsoAfterARedirect) {
  PlainListener plain;
  {
    // The target is scoped so it ends before the redirect part sets another.
    ScopedCaptureTarget target({plain.url(), std::nullopt});
    capture_blocking("plain", {});
  }
  EXPECT_EQ(plain.connections(), 0u) << "an http:// endpoint";

  CaptureServer server;
  ASSERT_TRUE(server.running());
  // /to-plain/ answers with status 307 and the plain listener's URL.
  server.set_routes({{"/to-plain/", Route{307, "", std::nullopt, plain.url()}}});
  {
    ScopedCaptureTarget target({server.url("/to-plain/"), server.ca_file().string()});
    capture_blocking("redirected", {});
  }
  // The single record is the request to /to-plain/ itself.
  EXPECT_EQ(server.records().size(), 1u);
  // The earlier call drained the queue, so this count covers only connections made after the
  // redirect.
  EXPECT_EQ(plain.connections(), 0u) << "a redirect to http://";
}

}  // namespace
}  // namespace vantrel
