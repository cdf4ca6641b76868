#pragma once
// HTTPS requests. Each request is made by a short-lived helper program,
// "vantrel-fetch" beside the running executable (in Contents/MacOS of a bundle), so
// the utility itself never loads the HTTP and TLS libraries. The helper is opened once
// (`open_fetch_helper`) and started through that descriptor. The helper ends with the
// process that started it: a request still running when the process exits is cut off.
//
// Every request: https only (also for redirects, at most 5), no proxy whatever the
// environment says, the system's CA bundle unless `ca_file` names one, and the whole
// request limited to its time-out. The wait for the helper is bounded by that time-out
// plus a few seconds' grace, after which it is killed.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace vantrel {

// "vantrel-fetch" beside the executable as started. An error when the running
// executable cannot be found.
Result<std::filesystem::path> fetch_program();

// Opens `fetch_program()` once and keeps it open for the life of the process; every
// request afterwards starts that very file, even after an update has put another
// version's helper at its path or the bundle has been moved. Later calls change
// nothing, and requests made before any call open it themselves. A failure is kept:
// every request then fails with its text ("cannot start PATH: ...").
void open_fetch_helper();

// One POST of `body` (given to the helper on its standard input, never on its command
// line) with the header "Content-Type: <content_type>"; redirects keep the POST and its
// body. The answer's body is not read. Ok for a 2xx answer; otherwise the error text:
// libcurl's words for a failed request, "HTTP status N" for another status.
Result<void> https_post(const std::string& url, std::string_view content_type,
                        std::string_view body, std::chrono::milliseconds timeout,
                        const std::optional<std::filesystem::path>& ca_file);

// One GET with the given User-Agent: the body of a 2xx answer, at most `max_bytes`.
// A time-out under one second counts as one second. Errors: libcurl's words for a
// failed request ("Maximum file size exceeded" for a body over `max_bytes`,
// "Timeout was reached", ...), "HTTP status N" for an answer that is not 2xx, or why
// the helper could not run.
Result<std::string> https_get(const std::string& url, std::size_t max_bytes,
                              std::chrono::milliseconds timeout,
                              const std::optional<std::filesystem::path>& ca_file,
                              const std::string& user_agent);

// As `https_get`, with the body written by the helper straight into `file_fd` (an
// empty regular file, open for writing; it stays the caller's), so a large body never
// passes through this process's memory. Gives the body's size, with the descriptor's
// offset back at the file's start. The same errors, and one that starts with
// `fetch_protocol::kBodyWriteFailed` when the file could not take the body (a full
// disk); on an error the file holds some or all of the body, or an error page, and is
// the caller's to discard.
Result<std::uint64_t> https_get_to_file(const std::string& url, int file_fd, std::size_t max_bytes,
                                        std::chrono::milliseconds timeout,
                                        const std::optional<std::filesystem::path>& ca_file,
                                        const std::string& user_agent);

}  // namespace vantrel
