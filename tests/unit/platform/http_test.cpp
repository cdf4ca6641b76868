#include "platform/http.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/http_testing.h"
#include "platform/process.h"
#include "tests/support/capture_server.h"
#include "tests/support/temp_dir.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::CaptureServer;
using testing::lines_of;
using testing::read_test_file;
using testing::TempDir;
using testing::write_test_file;

// Requests run a stand-in helper, a shell script that writes what it was given into
// its folder and then does what the test asks; the built helper comes back afterwards.
class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = fetch_program();
    ASSERT_TRUE(built.ok()) << built.error();
    built_ = *built;
  }
  void TearDown() override { http_testing::set_fetch_program(built_); }

  void use_stand_in(const std::string& script) {
    const fs::path program = dir_.path() / "vantrel-fetch";
    testing::write_test_executable(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" +
                                                args_file().string() + "'\necho $$ > '" +
                                                pid_file().string() + "'\n" + script + "\n");
    http_testing::set_fetch_program(program);
  }
  fs::path args_file() const { return dir_.path() / "args"; }
  fs::path pid_file() const { return dir_.path() / "pid"; }
  fs::path body_file() const { return dir_.path() / "body"; }

  TempDir dir_;
  fs::path built_;
};

TEST_F(HttpClient, TheBodyReachesTheHelperIntactOnItsInputAndNeverOnItsCommandLine) {
  use_stand_in("cat > '" + body_file().string() + "'");
  std::string body = "{\"distinct_id\":\"marker-3f9c\"}\n";
  body += std::string("\0\r\n\xff", 4);
  while (body.size() < (std::size_t{1} << 20)) body += body;  // larger than any pipe buffer

  auto posted = https_post("https://127.0.0.1:9/capture/", "application/json", body, 2s,
                           fs::path("/tmp/ca.pem"));
  ASSERT_TRUE(posted.ok()) << posted.error();
  EXPECT_EQ(read_test_file(body_file()), body);
  const std::vector<std::string> args = lines_of(read_test_file(args_file()));
  const std::vector<std::string> expected{"post",
                                          "--parent",
                                          std::to_string(::getpid()),
                                          "--timeout-ms",
                                          "2000",
                                          "--ca-file",
                                          "/tmp/ca.pem",
                                          "--content-type",
                                          "application/json",
                                          "--",
                                          "https://127.0.0.1:9/capture/"};
  EXPECT_EQ(args, expected);
  for (const std::string& arg : args) EXPECT_EQ(arg.find("marker-3f9c"), std::string::npos);
}

TEST_F(HttpClient, AGetGivesWhatTheHelperWroteAndItsCommandLineEndsWithTheUrl) {
  use_stand_in("printf 'manifest\\000\\n'");
  // A URL that looks like an option stays the URL: it comes after "--".
  auto body = https_get("--ca-file", 100, 0ms, std::nullopt, "Vantrel/0.4.19");
  ASSERT_TRUE(body.ok()) << body.error();
  EXPECT_EQ(*body, std::string("manifest\0\n", 10));
  const std::vector<std::string> expected{"get",
                                          "--parent",
                                          std::to_string(::getpid()),
                                          "--timeout-ms",
                                          "1000",  // a time-out under one second counts as one
                                          "--max-bytes",
                                          "100",
                                          "--user-agent",
                                          "Vantrel/0.4.19",
                                          "--",
                                          "--ca-file"};
  EXPECT_EQ(lines_of(read_test_file(args_file())), expected);
}

TEST_F(HttpClient, AHelperThatFailsGivesItsFirstLineOfErrorText) {
  struct Case {
    const char* script;
    const char* error;
  };
  const Case cases[] = {
      {"echo \"Couldn't connect to server\" >&2; echo second line >&2; exit 1",
       "Couldn't connect to server"},
      {"printf 'HTTP status 404' >&2; exit 1", "HTTP status 404"},
      {"printf 'a body that does not count' ; exit 1", "vantrel-fetch ended with status 1"},
      {"kill -9 $$", "vantrel-fetch was killed"},
  };
  for (const Case& c : cases) {
    use_stand_in(c.script);
    auto body = https_get("https://127.0.0.1:9/latest.json", 100, 1s, std::nullopt, "ua");
    ASSERT_FALSE(body.ok()) << c.script;
    EXPECT_EQ(body.error(), c.error) << c.script;
    auto posted =
        https_post("https://127.0.0.1:9/capture/", "application/json", "{}", 1s, std::nullopt);
    ASSERT_FALSE(posted.ok()) << c.script;
    EXPECT_EQ(posted.error(), c.error) << c.script;
  }
}

TEST_F(HttpClient, AHelperThatFloodsIsCutOffAtTheCap) {
  // Well past the cap plus the room kept for an error line.
  use_stand_in("head -c 1000000 /dev/zero");
  auto body = https_get("https://127.0.0.1:9/latest.json", 1000, 1s, std::nullopt, "ua");
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error(), "Maximum file size exceeded");
}

// A GET into a file: the helper's standard output is the file itself.
TEST_F(HttpClient, AGetIntoAFileLeavesTheBodyThereAndOnlyTheErrorLineComesBack) {
  struct Case {
    const char* script;
    std::size_t max_bytes;
    std::optional<std::string> body;  // none: an error
    const char* error;
  };
  const Case cases[] = {
      {"printf 'archive\\000bytes'", 100, std::string("archive\0bytes", 13), ""},
      {"true", 100, std::string(), ""},
      // Past the cap whatever the helper says about it.
      {"head -c 5000 /dev/zero", 4000, std::nullopt, "Maximum file size exceeded"},
      {"head -c 5000 /dev/zero; echo 'HTTP status 404' >&2; exit 1", 1u << 20, std::nullopt,
       "HTTP status 404"},
  };
  for (const Case& c : cases) {
    use_stand_in(c.script);
    const fs::path file = dir_.path() / "download";
    fs::remove(file);
    Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    auto size = https_get_to_file("https://127.0.0.1:9/a.tar.gz", fd.get(), c.max_bytes, 1s,
                                  std::nullopt, "ua");
    if (!c.body) {
      ASSERT_FALSE(size.ok()) << c.script;
      EXPECT_EQ(size.error(), c.error) << c.script;
      continue;
    }
    ASSERT_TRUE(size.ok()) << c.script << ": " << size.error();
    EXPECT_EQ(*size, c.body->size());
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0) << "read from the start next";
    EXPECT_EQ(read_test_file(file), *c.body);
    EXPECT_EQ(lines_of(read_test_file(args_file())).front(), "get");
  }

  // Only an empty file takes a body.
  use_stand_in("printf 'x'");
  write_test_file(dir_.path() / "full", "old");
  Fd full(::open((dir_.path() / "full").c_str(), O_RDWR | O_CLOEXEC));
  auto size =
      https_get_to_file("https://127.0.0.1:9/a.tar.gz", full.get(), 100, 1s, std::nullopt, "ua");
  ASSERT_FALSE(size.ok());
  EXPECT_EQ(read_test_file(dir_.path() / "full"), "old");
}

TEST_F(HttpClient, AHelperThatHangsIsKilledAfterTheTimeOutAndItsGrace) {
  use_stand_in("exec sleep 60");
  auto body = https_get("https://127.0.0.1:9/latest.json", 100, 1s, std::nullopt, "ua");
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error(), "Timeout was reached");
  const pid_t pid = std::stoi(read_test_file(pid_file()));
  EXPECT_NE(::kill(pid, 0), 0) << "killed and reaped";
}

// A helper that is missing or cannot be run says why it did not start, not how a
// child that never became the helper ended.
TEST_F(HttpClient, AHelperThatCannotStartIsAnError) {
  const fs::path not_executable = dir_.path() / "not-executable";
  write_test_file(not_executable, "#!/bin/sh\nexit 0\n");
  fs::permissions(not_executable, fs::perms(0644));
  struct Case {
    fs::path program;
    const char* reason;
  };
  const Case cases[] = {
      {dir_.path() / "no-such-helper", "No such file or directory"},
      {not_executable, "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    http_testing::set_fetch_program(c.program);
    auto body = https_get("https://127.0.0.1:9/latest.json", 100, 1s, std::nullopt, "ua");
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error(), "cannot start " + c.program.string() + ": " + c.reason);
    auto posted =
        https_post("https://127.0.0.1:9/capture/", "application/json", "{}", 1s, std::nullopt);
    ASSERT_FALSE(posted.ok());
    EXPECT_EQ(posted.error(), body.error());
  }
}

// The built helper, run directly: it belongs to the process that started it.
class FetchHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = fetch_program();
    ASSERT_TRUE(built.ok()) << built.error();
    helper_ = built->string();
    ASSERT_TRUE(server_.running());
  }

  std::vector<std::string> get_args(pid_t parent) const {
    return {"get",
            "--parent",
            std::to_string(parent),
            "--timeout-ms",
            "60000",
            "--ca-file",
            server_.ca_file().string(),
            "--max-bytes",
            "100",
            "--user-agent",
            "ua",
            "--",
            server_.url()};
  }

  // `get_args` of this process with `option` set to `value`.
  std::vector<std::string> args_with(std::string_view option, std::string value) const {
    std::vector<std::string> args = get_args(::getpid());
    auto it = std::find(args.begin(), args.end(), option);
    *std::next(it) = std::move(value);
    return args;
  }

  std::string helper_;
  TempDir dir_;
  CaptureServer server_{CaptureServer::Answer::Hang};
};

// Run by hand with what the utility never passes, the helper says why it will not make
// the request, and ends at once rather than waiting on the hanging server or a FIFO.
TEST_F(FetchHelper, ItRefusesWithAReasonAndMakesNoRequest) {
  const fs::path fifo = dir_.path() / "ca.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    std::string message;
  };
  const Case cases[] = {
      {"another parent", get_args(1), 1,
       "vantrel-fetch: started by process " + std::to_string(::getpid()) +
           ", not 1; no request made"},
      {"no time limit", args_with("--timeout-ms", "0"), 2,
       "vantrel-fetch: --timeout-ms must be at least 1"},
      {"CA file a FIFO", args_with("--ca-file", fifo.string()), 1,
       "CA file " + fifo.string() + ": not a regular file"},
      {"CA file a folder", args_with("--ca-file", dir_.path().string()), 1,
       "CA file " + dir_.path().string() + ": not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = Child::spawn(helper_, c.args);
    ASSERT_TRUE(child.ok()) << child.error();
    auto output = child->collect(10s);
    ASSERT_TRUE(output.ok()) << output.error();
    EXPECT_EQ(output->exit_code, c.exit_code);
    EXPECT_EQ(output->err.substr(0, output->err.find('\n')), c.message);
  }
  EXPECT_TRUE(server_.records().empty());
}

// The cap holds a body of exactly --max-bytes and refuses one byte more.
TEST_F(FetchHelper, AGetTakesABodyOfExactlyTheCap) {
  std::string body(100'000, 'x');
  for (std::size_t i = 0; i < body.size(); i += 7) body[i] = static_cast<char>('a' + i % 26);
  const fs::path file = dir_.path() / "body";
  write_test_file(file, body);
  testing::Route route;
  route.body_file = file;
  server_.set_routes({{"/body", route}});
  struct Case {
    std::size_t cap;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {body.size(), std::nullopt},
      {body.size() + 1, std::nullopt},
      {body.size() - 1, "Maximum file size exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cap);
    auto got = https_get(server_.url("/body"), c.cap, 20s, server_.ca_file(), "ua");
    if (c.error) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), *c.error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_TRUE(*got == body) << got->size() << " bytes";
    }
  }
}

// A body whose length is not announced comes in pieces each far below the cap; the
// helper counts them together and ends the request at the cap, so what reaches its
// standard output (the file a download goes into) never outgrows it.
TEST_F(FetchHelper, ABodyOfNoAnnouncedLengthEndsAtTheCapInTheHelperItself) {
  constexpr std::size_t kCap = 64 * 1024;
  const fs::path source = dir_.path() / "large";
  write_test_file(source, std::string(64 * kCap, 'x'));
  struct Case {
    const char* name;
    testing::Route::Framing framing;
  };
  const Case cases[] = {
      {"chunked", testing::Route::Framing::Chunked},
      {"ended by the connection's close", testing::Route::Framing::Close},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Route route;
    route.body_file = source;
    route.framing = c.framing;
    route.piece = 4096;
    server_.set_routes({{"/large", route}});
    const fs::path file = dir_.path() / "download";
    fs::remove(file);
    Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    std::vector<std::string> args = args_with("--max-bytes", std::to_string(kCap));
    args.back() = server_.url("/large");

    auto child = Child::spawn(helper_, args, -1, fd.get());
    ASSERT_TRUE(child.ok()) << child.error();
    auto output = child->collect(60s);
    ASSERT_TRUE(output.ok()) << output.error();
    EXPECT_EQ(output->exit_code, 1);
    EXPECT_EQ(output->err.substr(0, output->err.find('\n')), "Maximum file size exceeded");
    const std::uintmax_t written = fs::file_size(file);
    EXPECT_GT(written, 0u) << "the body was arriving";
    EXPECT_LE(written, kCap);
  }
}

TEST_F(FetchHelper, ItEndsWithItsParent) {
  // A shell starts the helper, names it and exits while the request hangs: once the
  // server has it (at most 10 s on), however long a loaded machine takes to get there.
  std::string command = "'" + helper_ + "'";
  for (const std::string& arg : get_args(0)) command += " '" + arg + "'";
  command.replace(command.find("'0'"), 3, "$$");
  const std::string wait_for_request = "i=0; while [ ! -s '" + server_.records_file().string() +
                                       "' ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done";
  auto shell =
      Child::spawn("/bin/sh", {"-c", command + " >/dev/null & echo $!; " + wait_for_request});
  ASSERT_TRUE(shell.ok()) << shell.error();
  ASSERT_TRUE(server_.wait_for_records(1, 10s)) << "the helper made its request";
  auto output = shell->collect(10s);
  ASSERT_TRUE(output.ok()) << output.error();
  const pid_t helper = std::stoi(output->out);

  const bool ended = testing::stops_within(helper, 10s);
  EXPECT_TRUE(ended);
  if (!ended) ::kill(helper, SIGKILL);
}

}  // namespace
}  // namespace vantrel
