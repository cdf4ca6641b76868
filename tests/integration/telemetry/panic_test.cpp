/*
 * Runs the panic child program against a local capture server and checks, from the child's
 * standard error and the server's records, that the panic report reaches the server before the
 * standard panic message is printed, that it carries the expected exception properties, and that
 * the process still ends by a signal rather than an exit code. The main case is run for a panic on
 * the main thread, on a named thread and on an unnamed thread. Two more cases check that nothing
 * is sent when CI is set, and that a server which never answers does not keep the process alive.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "tests/support/capture_server.h"
#include "tests/support/temp_dir.h"

namespace vantrel {
namespace {

using json = nlohmann::ordered_json;
using testing::CaptureServer;
using testing::ScopedEnv;
using testing::TempDir;

// mode is passed as the child's last argument. thread is the name expected in the report; in the
// standard message, "unnamed" appears as "<unnamed>".
struct PanicCase {
  const char* mode;
  const char* thread;
};

class PanicReport : public ::testing::TestWithParam<PanicCase> {};

// Spawns the child with the home directory, URL, CA file, records file and mode. A failure is
// recorded as a non-fatal expectation and yields an empty CommandOutput, so the caller's later
// assertions fail on empty output rather than on a missing value.
CommandOutput run_child(const CaptureServer& server, const TempDir& home, const char* mode) {
  Result<Child> child = Child::spawn(VANTREL_PANIC_CHILD,
                                     {home.path().string(), server.url(), server.ca_file().string(),
                                      server.records_file().string(), mode});
  EXPECT_TRUE(child) << (child ? "" : child.error());
  if (!child) return {};
  Result<CommandOutput> out = child->collect(std::chrono::seconds(60));
  EXPECT_TRUE(out) << (out ? "" : out.error());
  return out ? *out : CommandOutput{};
}

TEST_P(PanicReport, ReachesTheServerBeforeTheStandardMessageAndTheAbort) {
  const PanicCase& c = GetParam();
  CaptureServer server;
  ASSERT_TRUE(server.running());
  TempDir home;
  ScopedEnv no_ci("CI", std::nullopt);

  CommandOutput out = run_child(server, home, c.mode);

  EXPECT_EQ(out.exit_code, std::nullopt) << "the process ends by abort";
  const std::string standard = std::string("thread '") +
                               (std::string(c.thread) == "unnamed" ? "<unnamed>" : c.thread) +
                               "' panicked at ";
  // The child's hook counts the lines of the records file before it calls the default hook.
  // Finding a count of 1 that appears before the standard message shows the report was recorded
  // before the message was written.
  std::size_t recorded = out.err.find("recorded before the standard message: 1\n");
  std::size_t message = out.err.find(standard);
  ASSERT_NE(recorded, std::string::npos) << out.err;
  ASSERT_NE(message, std::string::npos) << out.err;
  EXPECT_LT(recorded, message);
  // The standard message keeps the raw path, while the reported exception value, checked below,
  // has the home part replaced by "~".
  EXPECT_NE(out.err.find("cannot open /home/alice/notes"), std::string::npos)
      << "the standard message is not scrubbed";

  auto records = server.records();
  ASSERT_EQ(records.size(), 1u);
  json body = json::parse(records[0].body);
  EXPECT_EQ(body["event"], "$exception");
  const json& props = body["properties"];
  EXPECT_EQ(props["panic_thread"], c.thread);
  const std::string location = props["panic_location"].get<std::string>();
  // The location is the child's source path followed by a line number, and the fingerprint is
  // built from that exact string.
  EXPECT_TRUE(location.starts_with("telemetry/panic_child.cpp:")) << location;
  EXPECT_EQ(props["$exception_fingerprint"], "panic:" + location);
  EXPECT_EQ(props["exception_handled"], false);
  EXPECT_EQ(props["$issue_name"], "panic");
  EXPECT_EQ(props["$exception_level"], "error");
  EXPECT_EQ(props["id_ephemeral"], false);
  EXPECT_TRUE(props["signed_state"] == "unknown") << props["signed_state"];
  const json& exception = props["$exception_list"][0];
  const std::string value = exception["value"].get<std::string>();
  EXPECT_TRUE(value.starts_with("panicked at ")) << value;
  EXPECT_TRUE(value.ends_with(":\ncannot open /home/~/notes")) << value;
  EXPECT_EQ(exception["mechanism"]["handled"], false);
  const json& frame = exception["stacktrace"]["frames"][0];
  // The frame's function uses the thread name as given in the case, so the unnamed case expects
  // "panic in unnamed", not "<unnamed>".
  EXPECT_EQ(frame["function"], std::string("panic in ") + c.thread);
  EXPECT_EQ(frame["filename"], "telemetry/panic_child.cpp");
  EXPECT_EQ(frame["lang"], "cpp");
}

// Each instance is named after its mode, for example
// Threads/PanicReport.ReachesTheServerBeforeTheStandardMessageAndTheAbort/named.
INSTANTIATE_TEST_SUITE_P(Threads, PanicReport,
                         ::testing::Values(PanicCase{"main", "main"},
                                           PanicCase{"named", "sweep-worker"},
                                           PanicCase{"unnamed", "unnamed"}),
                         [](const auto& param_info) { return std::string(param_info.param.mode); });

TEST(PanicReportUnderCi, SendsNothingAndStillPrintsTheStandardMessage) {
  CaptureServer server;
  ASSERT_TRUE(server.running());
  TempDir home;
  // With CI present in the environment, the child's hook must see 0 records, and the server must
  // end with none, while the standard message and the abort still happen.
  ScopedEnv ci("CI", std::string());

  CommandOutput out = run_child(server, home, "named");

  EXPECT_EQ(out.exit_code, std::nullopt);
  EXPECT_NE(out.err.find("recorded before the standard message: 0\n"), std::string::npos)
      << out.err;
  EXPECT_NE(out.err.find("thread 'sweep-worker' panicked at "), std::string::npos) << out.err;
  EXPECT_TRUE(server.records().empty());
}

TEST(PanicReportToAHangingServer, EndsTheProcessAfterTheBoundedWait) {
  // The server accepts the report but never answers. The 20 s bound below only shows that the
  // report's wait does not hold the process open.
  CaptureServer server(CaptureServer::Answer::Hang);
  ASSERT_TRUE(server.running());
  TempDir home;
  ScopedEnv no_ci("CI", std::nullopt);

  auto start = std::chrono::steady_clock::now();
  CommandOutput out = run_child(server, home, "main");
  // A liveness bound only: the report waits about 2 s, then the process ends.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(out.exit_code, std::nullopt);
  EXPECT_NE(out.err.find("thread 'main' panicked at "), std::string::npos) << out.err;
}

}  // namespace
}  // namespace vantrel
