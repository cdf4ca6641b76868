// vantrel-fetch: makes one HTTPS request with libcurl and ends, so the utility that
// starts it never loads the HTTP and TLS libraries itself. The command line is in
// platform/fetch_protocol.h; platform/http.h is the side that starts it.
//
// Every request: https only, also for redirects (at most 5); no proxy, whatever the
// environment says; the system's CA bundle unless --ca-file names one; the whole
// request limited to --timeout-ms.
//   post: the body is read from standard input and sent with the given Content-Type;
//         redirects keep the POST and its body; the answer's body is not read.
//   get:  the answer's body goes to standard output, at most --max-bytes; a larger
//         body ends the request, and so does a failed write of the body.
// Exit status 0 for a 2xx answer. A failed request writes one line to standard error
// (libcurl's words, or "HTTP status N") and exits with 1; so does a helper that will
// not make the request (another parent, a CA file that is not a regular file). A wrong
// command line, a zero time-out among them, exits with 2.
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fetch_protocol.h"
#include "platform/fs.h"

namespace {

namespace proto = vantrel::fetch_protocol;

// A request body larger than this is refused; capture bodies are a few kilobytes.
constexpr std::size_t kMaxRequestBody = std::size_t{16} << 20;

struct Request {
  std::string method;
  std::map<std::string, std::string, std::less<>> options;
  std::string url;
  // What curl reads the CA file by, once it is open; empty: the system's bundle.
  std::string ca_file;

  const std::string* option(std::string_view name) const {
    auto it = options.find(name);
    return it == options.end() ? nullptr : &it->second;
  }
};

template <class Number>
std::optional<Number> number(const std::string* text) {
  if (text == nullptr || text->empty()) return std::nullopt;
  Number value{};
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

std::optional<Request> parse(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  Request request;
  request.method = argv[1];
  int i = 2;
  for (; i < argc && std::string_view(argv[i]) != proto::kEndOfOptions; i += 2) {
    if (i + 1 >= argc || !std::string_view(argv[i]).starts_with("--")) return std::nullopt;
    request.options[argv[i]] = argv[i + 1];
  }
  if (i + 2 != argc) return std::nullopt;  // "--" and exactly one URL
  request.url = argv[i + 1];
  return request;
}

int usage() {
  std::fputs(
      "usage: vantrel-fetch post|get --parent PID --timeout-ms N [--ca-file FILE] "
      "[--content-type TYPE | --max-bytes N --user-agent TEXT] -- URL\n",
      stderr);
  return proto::kExitUsage;
}

int failed(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return proto::kExitFailed;
}

std::optional<std::string> read_request_body() {
  std::string body;
  char buffer[16384];
  while (true) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return body;
    if (body.size() + static_cast<std::size_t>(n) > kMaxRequestBody) return std::nullopt;
    body.append(buffer, static_cast<std::size_t>(n));
  }
}

struct Handle {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Handle() {
    curl_slist_free_all(headers);
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

// The CA file, opened without blocking and refused unless it is a regular file: a
// FIFO or a device there would otherwise hold the request before its time-out runs.
// curl is handed the descriptor's own name, /proc/self/fd/N, so it reads the very file
// checked here; checking the path and then handing curl the path would leave a moment
// in which another file could be put there. The descriptor stays open until the
// process ends.
std::optional<std::string> open_ca_file(const std::string& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    error = "CA file " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    error = "CA file " + path + ": not a regular file";
    return std::nullopt;
  }
  return "/proc/self/fd/" + std::to_string(fd);
}

// What every request sets, whatever its method.
void common_options(CURL* curl, const Request& request, long timeout_ms) {
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  // Proxy variables in the environment are ignored.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (!request.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file.c_str());
}

int status_of(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return failed("HTTP status " + std::to_string(status));
  return 0;
}

bool answer_body_seen = false;

size_t drop_answer_body(char*, size_t, size_t, void*) {
  // The answer's body is never read: stopping here ends the request.
  answer_body_seen = true;
  return 0;
}

int post(const Request& request, long timeout_ms) {
  const std::string* content_type = request.option(proto::kContentType);
  if (content_type == nullptr) return usage();
  std::optional<std::string> body = read_request_body();
  if (!body) return failed("cannot read the request body");
  Handle handle;
  if (handle.curl == nullptr) return failed(curl_easy_strerror(CURLE_FAILED_INIT));
  CURL* curl = handle.curl;

  handle.headers = curl_slist_append(nullptr, ("Content-Type: " + *content_type).c_str());
  // libcurl would otherwise ask larger bodies to wait for "100 Continue" first.
  handle.headers = curl_slist_append(handle.headers, "Expect:");

  common_options(curl, request, timeout_ms);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, handle.headers);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  // A redirect keeps the POST and its body, whatever the status.
  curl_easy_setopt(curl, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, drop_answer_body);

  CURLcode code = curl_easy_perform(curl);
  if (code == CURLE_WRITE_ERROR && answer_body_seen) code = CURLE_OK;
  if (code != CURLE_OK) return failed(curl_easy_strerror(code));
  return status_of(curl);
}

struct Download {
  std::size_t cap = 0;
  std::size_t written = 0;
  bool over_cap = false;
  int write_error = 0;  // errno of a failed write to standard output
};

size_t write_capped(char* data, size_t size, size_t count, void* user) {
  auto* download = static_cast<Download*>(user);
  const size_t n = size * count;
  if (n > download->cap - download->written) {
    download->over_cap = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  if (int err = vantrel::write_all(STDOUT_FILENO, std::string_view(data, n)); err != 0) {
    download->write_error = err;
    return 0;
  }
  download->written += n;
  return n;
}

int get(const Request& request, long timeout_ms) {
  std::optional<std::size_t> max_bytes = number<std::size_t>(request.option(proto::kMaxBytes));
  const std::string* user_agent = request.option(proto::kUserAgent);
  if (!max_bytes || user_agent == nullptr) return usage();
  Handle handle;
  if (handle.curl == nullptr) return failed(curl_easy_strerror(CURLE_FAILED_INIT));
  CURL* curl = handle.curl;

  Download download;
  download.cap = *max_bytes;
  common_options(curl, request, timeout_ms);
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent->c_str());
  // Refused at once when the announced length is already too large.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(download.cap));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_capped);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &download);

  CURLcode code = curl_easy_perform(curl);
  if (download.over_cap) code = CURLE_FILESIZE_EXCEEDED;
  // Not the network's fault: the caller learns what the system said.
  if (download.write_error != 0) {
    return failed(std::string(proto::kBodyWriteFailed) + std::strerror(download.write_error));
  }
  if (code != CURLE_OK) return failed(curl_easy_strerror(code));
  return status_of(curl);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Request> request = parse(argc, argv);
  if (!request) return usage();
  // Ends with the process that started it, as a thread of that process would: killed
  // when it ends, and not started at all when it ended already.
  std::optional<pid_t> parent = number<pid_t>(request->option(proto::kParent));
  if (!parent) return usage();
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    return failed(std::string("vantrel-fetch: cannot tie itself to its parent: ") +
                  std::strerror(errno));
  }
  if (const pid_t actual = ::getppid(); actual != *parent) {
    return failed("vantrel-fetch: started by process " + std::to_string(actual) + ", not " +
                  std::to_string(*parent) + "; no request made");
  }
  ::signal(SIGPIPE, SIG_IGN);

  // libcurl reads 0 as no limit at all; every request here has one.
  std::optional<long> timeout_ms = number<long>(request->option(proto::kTimeoutMs));
  if (!timeout_ms) return usage();
  if (*timeout_ms <= 0) {
    std::fputs("vantrel-fetch: --timeout-ms must be at least 1\n", stderr);
    return usage();
  }
  if (const std::string* ca_file = request->option(proto::kCaFile)) {
    std::string error;
    std::optional<std::string> readable = open_ca_file(*ca_file, error);
    if (!readable) return failed(error);
    request->ca_file = std::move(*readable);
  }
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return failed(curl_easy_strerror(CURLE_FAILED_INIT));
  }
  if (request->method == proto::kPost) return post(*request, *timeout_ms);
  if (request->method == proto::kGet) return get(*request, *timeout_ms);
  return usage();
}
