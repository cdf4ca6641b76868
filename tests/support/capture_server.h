#pragma once
// A loopback HTTPS capture server for tests (capture_server.py): a test CA made with
// openssl when it starts, a port chosen by the system, every request recorded. The
// server is a child process, killed and reaped when the object goes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "tests/support/temp_dir.h"

namespace vantrel::testing {

struct CaptureRecord {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Every value of the header, compared case-insensitively, in the order sent.
  std::vector<std::string> header_values(std::string_view name) const;
};

// How the server answers one path (see capture_server.py).
struct Route {
  int status = 200;
  std::string body;                                // sent when no body_file is given
  std::optional<std::filesystem::path> body_file;  // sent as it is, byte for byte
  std::optional<std::string> location;
  bool hang = false;  // the request is recorded and never answered
  std::string content_type = "application/json";
  // How the end of the body is told: by its length announced, by chunks, or by the
  // connection closing after it.
  enum class Framing { Length, Chunked, Close };
  Framing framing = Framing::Length;
  // Writes of at most this many bytes each, one chunk each when chunked; 0: one write.
  std::size_t piece = 0;
};

class CaptureServer {
 public:
  enum class Answer { Ok, NotFound, ServerError, Hang };

  // Starts the server and waits until it listens; fails the current test (and gives
  // a server that is not running) when it does not come up. Port 0 lets the system
  // choose; a fixed port (such as the loopback build's 18443) is for tests that run in
  // a network namespace of their own.
  explicit CaptureServer(Answer answer = Answer::Ok, std::uint16_t port = 0);
  ~CaptureServer();
  CaptureServer(const CaptureServer&) = delete;
  CaptureServer& operator=(const CaptureServer&) = delete;

  bool running() const { return child_.has_value() && port_ != 0; }
  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "/capture/") const;
  // The test CA that signed the server's certificate.
  std::filesystem::path ca_file() const { return dir_->path() / "ca.pem"; }
  // One JSON line per request, written before the answer goes out.
  std::filesystem::path records_file() const { return dir_->path() / "requests.jsonl"; }

  std::vector<CaptureRecord> records() const;
  // Waits until at least `count` requests are recorded; false when the time passed first.
  bool wait_for_records(std::size_t count, std::chrono::milliseconds timeout) const;

  // Replaces the server's routes (path without query -> answer) at once; paths
  // without a route answer as the server was started to.
  void set_routes(const std::map<std::string, Route>& routes) const;

  // Kills the server and reaps it; the records stay readable.
  void stop();

 private:
  std::unique_ptr<TempDir> dir_;
  std::optional<Child> child_;
  std::uint16_t port_ = 0;
};

// Parses the records file of a capture server (also from another process).
std::vector<CaptureRecord> read_capture_records(const std::filesystem::path& records_file);

// A loopback port that nothing listens on (it was free a moment ago): a connection to
// it is refused at once.
std::uint16_t closed_port();

}  // namespace vantrel::testing
