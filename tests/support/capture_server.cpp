/*
 * Starts the capture server script as a child process and learns its port from a file the script
 * writes into a temporary folder. After that it talks to the server only through files in that
 * folder: routes.json for the answers to give and requests.jsonl for what arrived. closed_port
 * asks the kernel for a free loopback port and releases it.
 */
#include "tests/support/capture_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/text.h"

namespace vantrel::testing {
namespace {

// Maps the answer to the script's --answer value. The return after the switch covers a value
// outside the enum.
const char* answer_flag(CaptureServer::Answer answer) {
  switch (answer) {
    case CaptureServer::Answer::Ok:
      return "200";
    case CaptureServer::Answer::NotFound:
      return "404";
    case CaptureServer::Answer::ServerError:
      return "500";
    case CaptureServer::Answer::Hang:
      return "hang";
  }
  return "200";
}

// A child that ended but is not reaped yet shows as a zombie.
bool has_exited(pid_t pid) {
  // The state letter follows the ")" that ends the command name, which may itself hold
  // parentheses, hence rfind. An empty or short text counts as exited, so the wait loop stops.
  std::string stat = read_test_file("/proc/" + std::to_string(pid) + "/stat");
  std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

}  // namespace

// Scans every stored pair in order, so repeated headers come back in the order sent.
std::vector<std::string> CaptureRecord::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : headers) {
    if (ascii_equal_ignore_case(key, name)) out.push_back(value);
  }
  return out;
}

CaptureServer::CaptureServer(Answer answer, std::uint16_t port)
    : dir_(std::make_unique<TempDir>()) {
  Result<Child> child = Child::spawn(
      "/usr/bin/python3", {VANTREL_CAPTURE_SERVER_SCRIPT, "--dir", dir_->path().string(),
                           "--answer", answer_flag(answer), "--port", std::to_string(port)});
  // When the spawn fails, the test fails and the object keeps no child and port 0, which running()
  // reports as false.
  if (!child) {
    ADD_FAILURE() << "capture server: " << child.error();
    return;
  }
  child_.emplace(std::move(child).value());
  const auto port_file = dir_->path() / "port";
  // Polls every 20 ms for up to 60 s. The loop ends early once the child has exited, so a script
  // that dies at start does not cost the full minute.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < give_up) {
    if (std::filesystem::exists(port_file)) {
      // A port file whose text is not a number up to 65535 leaves port_ at 0, which is handled
      // below as a failed start.
      auto parsed = parse_unsigned_decimal(read_test_file(port_file), 65535);
      if (parsed) port_ = static_cast<std::uint16_t>(*parsed);
      break;
    }
    if (has_exited(child_->pid())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (port_ == 0) {
    // Up to one second of the child's output is gathered so its standard error can go into the
    // failure message. The child is then dropped, leaving running() false.
    Result<CommandOutput> out = child_->collect(std::chrono::seconds(1));
    ADD_FAILURE() << "capture server did not come up" << (out ? ": " + out->err : "");
    child_.reset();
  }
}

CaptureServer::~CaptureServer() { stop(); }

// Only the child goes; dir_ stays, so records_file() can still be read.
void CaptureServer::stop() { child_.reset(); }

std::string CaptureServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<CaptureRecord> read_capture_records(const std::filesystem::path& records_file) {
  std::vector<CaptureRecord> out;
  std::ifstream in(records_file);
  std::string line;
  while (std::getline(in, line)) {
    // With exceptions off, a bad line gives a discarded value instead of throwing.
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    // A line still being written is skipped; the next read sees it whole.
    if (!j.is_object()) continue;
    // Missing fields become empty strings, and headers that are not pairs of two strings are left
    // out.
    CaptureRecord r;
    r.method = j.value("method", "");
    r.path = j.value("path", "");
    r.body = j.value("body", "");
    for (const auto& h : j.value("headers", nlohmann::json::array())) {
      if (h.is_array() && h.size() == 2 && h[0].is_string() && h[1].is_string()) {
        r.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Framing Length and piece 0 are not written, so the script's own defaults apply to them. body and
// body_file are exclusive, and body_file wins.
void CaptureServer::set_routes(const std::map<std::string, Route>& routes) const {
  nlohmann::json all = nlohmann::json::object();
  for (const auto& [path, route] : routes) {
    nlohmann::json r = {{"status", route.status}, {"content_type", route.content_type}};
    if (route.body_file) {
      r["body_file"] = route.body_file->string();
    } else {
      r["body"] = route.body;
    }
    if (route.location) r["location"] = *route.location;
    if (route.hang) r["hang"] = true;
    if (route.framing == Route::Framing::Chunked) r["framing"] = "chunked";
    if (route.framing == Route::Framing::Close) r["framing"] = "close";
    if (route.piece != 0) r["piece"] = route.piece;
    all[path] = std::move(r);
  }
  // The routes are written under a temporary name in the same folder and renamed over routes.json,
  // so the server never reads a half-written file.
  std::filesystem::path file = dir_->path() / "routes.json";
  std::filesystem::path tmp = dir_->path() / "routes.json.tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << all.dump();
  }
  std::filesystem::rename(tmp, file);
}

std::vector<CaptureRecord> CaptureServer::records() const {
  return read_capture_records(records_file());
}

bool CaptureServer::wait_for_records(std::size_t count, std::chrono::milliseconds timeout) const {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The count is checked before the deadline, so even a zero timeout reads the file once. Each
    // check rereads the whole file.
    if (records().size() >= count) return true;
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::uint16_t closed_port() {
  // Binding to port 0 makes the kernel pick a free loopback port, which getsockname reports.
  // Closing the socket then frees the port, so nothing listens there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace vantrel::testing
