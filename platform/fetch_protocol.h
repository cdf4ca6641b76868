#pragma once
// The command line of "vantrel-fetch", shared by the helper and the client that starts
// it (platform/http.h):
//
//   vantrel-fetch post --parent PID --timeout-ms N [--ca-file FILE]
//                      --content-type TYPE -- URL          (the body on standard input)
//   vantrel-fetch get  --parent PID --timeout-ms N [--ca-file FILE]
//                      --max-bytes N --user-agent TEXT -- URL   (the body on standard output)
//
// The URL comes last, after "--", so no URL is ever read as an option. The helper ends
// at once when PID is not its parent any more, and is killed when its parent ends. N of
// --timeout-ms is at least 1; FILE of --ca-file must be a regular file.
// Exit status 0: a 2xx answer; 1: the request failed or was not made, with one line of
// error text on standard error; 2: a wrong command line. A GET whose body could not be
// written to standard output (a full disk, when that is a file) says so with
// `kBodyWriteFailed` and the system's words.
#include <string_view>

namespace vantrel::fetch_protocol {

inline constexpr std::string_view kProgramName = "vantrel-fetch";
inline constexpr std::string_view kPost = "post";
inline constexpr std::string_view kGet = "get";
inline constexpr std::string_view kParent = "--parent";
inline constexpr std::string_view kTimeoutMs = "--timeout-ms";
inline constexpr std::string_view kCaFile = "--ca-file";
inline constexpr std::string_view kContentType = "--content-type";
inline constexpr std::string_view kMaxBytes = "--max-bytes";
inline constexpr std::string_view kUserAgent = "--user-agent";
inline constexpr std::string_view kEndOfOptions = "--";

inline constexpr std::string_view kBodyWriteFailed = "cannot write the body: ";

inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

}  // namespace vantrel::fetch_protocol
