#include "platform/http.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/fd.h"
#include "platform/fetch_protocol.h"
#include "platform/fs.h"
#include "platform/http_testing.h"
#include "platform/process.h"
#include "platform/restart.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
namespace proto = fetch_protocol;

// How long the helper may outlive its request's own time-out (starting, handing the
// body back) before it is killed.
constexpr std::chrono::milliseconds kHelperGrace{3000};
// What a POST's helper may write on standard output: it writes nothing there, so a
// little room is plenty.
constexpr std::size_t kPostOutputRoom = 4096;

// libcurl's words for the two ends that the wait on the helper enforces itself.
constexpr const char* kTimedOutText = "Timeout was reached";
constexpr const char* kTooLargeText = "Maximum file size exceeded";

// The helper this process runs, open since start-up (or since the first request). The
// descriptor is never closed, so every request starts this very file: after an update
// another version's helper lies at its path, and a moved bundle leaves nothing there.
struct OpenHelper {
  std::string name;  // the path it was opened by: argv[0], and named in errors
  Fd fd;             // not valid when it could not be opened
  std::string error;
};

std::mutex program_mutex;
std::optional<fs::path> program_override;
std::shared_ptr<const OpenHelper> open_helper;  // guarded by program_mutex

// The test's helper when one is named, else the one beside the executable. The caller
// holds program_mutex.
Result<fs::path> configured_program() {
  if (program_override) return *program_override;
  return program_beside_executable(proto::kProgramName);
}

std::shared_ptr<const OpenHelper> open_helper_at(const Result<fs::path>& program) {
  auto helper = std::make_shared<OpenHelper>();
  if (!program) {
    helper->error = "cannot find " + std::string(proto::kProgramName) + ": " + program.error();
    return helper;
  }
  helper->name = program->string();
  Result<Fd> fd = open_program(*program);
  if (fd) {
    helper->fd = std::move(fd).value();
  } else {
    helper->error = "cannot start " + helper->name + ": " + fd.error();
  }
  return helper;
}

// The helper opened once; opened here when nothing opened it before.
std::shared_ptr<const OpenHelper> current_helper() {
  std::lock_guard<std::mutex> lock(program_mutex);
  if (!open_helper) open_helper = open_helper_at(configured_program());
  return open_helper;
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The body as an anonymous in-memory file read from its start: the helper reads it as
// its standard input, and handing it over never blocks or raises SIGPIPE, whatever the
// helper does.
Result<Fd> body_file(std::string_view body) {
  Fd fd(::memfd_create("vantrel-request-body", MFD_CLOEXEC));
  if (!fd.valid()) return Error{errno_text("memfd_create")};
  if (int err = write_all(fd.get(), body); err != 0) {
    errno = err;
    return Error{errno_text("write")};
  }
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return Error{errno_text("lseek")};
  return fd;
}

std::string first_line(std::string_view text) {
  text = text.substr(0, text.find_first_of("\r\n"));
  return std::string(text);
}

// Starts the helper with `args` after the method's common options, waits for it at
// most `timeout` plus the grace, and gives what it wrote on standard output (nothing
// when `stdout_fd` took its standard output).
Result<std::string> run_helper(std::string_view method, std::chrono::milliseconds timeout,
                               const std::optional<fs::path>& ca_file,
                               std::vector<std::string> method_args, const std::string& url,
                               int stdin_fd, std::size_t max_output, int stdout_fd = -1) {
  // Held for the request: a test that names another helper meanwhile closes nothing
  // under it.
  std::shared_ptr<const OpenHelper> helper = current_helper();
  if (!helper->fd.valid()) return Error{helper->error};
  std::vector<std::string> args{std::string(method), std::string(proto::kParent),
                                std::to_string(::getpid()), std::string(proto::kTimeoutMs),
                                std::to_string(timeout.count())};
  if (ca_file) {
    args.emplace_back(proto::kCaFile);
    args.push_back(ca_file->string());
  }
  for (std::string& a : method_args) args.push_back(std::move(a));
  args.emplace_back(proto::kEndOfOptions);
  args.push_back(url);

  Result<Child> child =
      Child::spawn_opened(helper->fd.get(), helper->name, args, stdin_fd, stdout_fd);
  if (!child) return Error{child.error()};
  Result<CommandOutput> output = child->collect(timeout + kHelperGrace, max_output);
  if (!output) {
    // Child::collect's own words: the bound passed, or the output ran over the cap.
    if (output.error() == kCollectTimedOut) return Error{kTimedOutText};
    if (output.error().starts_with(kCollectOutputOver)) return Error{kTooLargeText};
    return Error{output.error()};
  }
  if (output->exit_code == 0) return std::move(output->out);
  std::string text = first_line(output->err);
  if (!text.empty()) return Error{std::move(text)};
  if (!output->exit_code) return Error{std::string(proto::kProgramName) + " was killed"};
  return Error{std::string(proto::kProgramName) + " ended with status " +
               std::to_string(*output->exit_code)};
}

}  // namespace

namespace http_testing {

void set_fetch_program(std::optional<fs::path> program) {
  std::lock_guard<std::mutex> lock(program_mutex);
  program_override = std::move(program);
  open_helper = open_helper_at(configured_program());
}

}  // namespace http_testing

void open_fetch_helper() { (void)current_helper(); }

Result<fs::path> fetch_program() {
  std::lock_guard<std::mutex> lock(program_mutex);
  return configured_program();
}

Result<void> https_post(const std::string& url, std::string_view content_type,
                        std::string_view body, std::chrono::milliseconds timeout,
                        const std::optional<fs::path>& ca_file) {
  Result<Fd> input = body_file(body);
  if (!input) return Error{input.error()};
  Result<std::string> done = run_helper(
      proto::kPost, timeout, ca_file, {std::string(proto::kContentType), std::string(content_type)},
      url, input->get(), kPostOutputRoom);
  if (!done) return Error{done.error()};
  return {};
}

namespace {

// libcurl reads a zero time-out as "none"; every request here is bounded.
std::chrono::milliseconds bounded_timeout(std::chrono::milliseconds timeout) {
  return std::max(timeout, std::chrono::milliseconds(1000));
}

std::vector<std::string> get_args(std::size_t max_bytes, const std::string& user_agent) {
  return {std::string(proto::kMaxBytes), std::to_string(max_bytes), std::string(proto::kUserAgent),
          user_agent};
}

}  // namespace

Result<std::string> https_get(const std::string& url, std::size_t max_bytes,
                              std::chrono::milliseconds timeout,
                              const std::optional<fs::path>& ca_file,
                              const std::string& user_agent) {
  return run_helper(proto::kGet, bounded_timeout(timeout), ca_file, get_args(max_bytes, user_agent),
                    url, -1, max_bytes);
}

Result<std::uint64_t> https_get_to_file(const std::string& url, int file_fd, std::size_t max_bytes,
                                        std::chrono::milliseconds timeout,
                                        const std::optional<fs::path>& ca_file,
                                        const std::string& user_agent) {
  struct stat st {};
  if (::fstat(file_fd, &st) != 0) return Error{errno_text("fstat")};
  if (!S_ISREG(st.st_mode) || st.st_size != 0) return Error{"the body's file is not empty"};
  // The helper writes the body itself and its own cap bounds it; only its standard
  // error comes back here.
  Result<std::string> done = run_helper(proto::kGet, bounded_timeout(timeout), ca_file,
                                        get_args(max_bytes, user_agent), url, -1, 0, file_fd);
  if (!done) return Error{done.error()};
  if (::fstat(file_fd, &st) != 0) return Error{errno_text("fstat")};
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return Error{kTooLargeText};
  if (::lseek(file_fd, 0, SEEK_SET) != 0) return Error{errno_text("lseek")};
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace vantrel
