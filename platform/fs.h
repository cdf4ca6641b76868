#pragma once
// Files and directories of the program: the per-user data and log directories and
// the small state files kept in them.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace vantrel {

// HOME when it is set and not empty, else the home directory of the user database;
// none when neither gives one.
std::optional<std::filesystem::path> home_dir();

// "<home>/Library/Application Support/<bundle id>" and "<home>/Library/Logs/<bundle id>";
// none without a home directory. The lookup creates nothing: writers call
// `create_dir_all` first.
std::optional<std::filesystem::path> app_data_dir(std::string_view bundle_identifier);
std::optional<std::filesystem::path> app_log_dir(std::string_view bundle_identifier);

// Creates the directory with all missing parents (mode 0777 before the umask); an
// existing directory is a success.
Result<void> create_dir_all(const std::filesystem::path& dir);

// State files hold a few bytes; anything larger than this is not one of ours.
inline constexpr std::size_t kStateFileMaxBytes = 64 * 1024;

// A write removes the temporary files a killed write of the same file left behind:
// regular files and links under the writer's own naming whose process is gone (and
// not in use by this process), once they have not changed for this long. A write
// takes milliseconds; the wait spares a writer whose process this one cannot see.
inline constexpr std::chrono::seconds kStaleTemporaryAge{60};

// The bytes of a whole file. Only a regular file is read (a symbolic link is followed
// to one): a FIFO, device, socket or directory is an error without blocking, and so is
// a file larger than `max_bytes` and a missing or unreadable file.
Result<std::string> read_regular_file(const std::filesystem::path& file, std::size_t max_bytes);

// The whole file as text: as `read_regular_file`, and content that is not valid UTF-8
// is an error too.
Result<std::string> read_text_file(const std::filesystem::path& file,
                                   std::size_t max_bytes = kStateFileMaxBytes);

// A small state file: its text with Unicode white space trimmed from both ends; none
// whenever `read_text_file` fails. Callers judge the content.
std::optional<std::string> read_state_file(const std::filesystem::path& file);

// Replaces the file with the content atomically: the content goes to a temporary
// file of its own in the same directory (".<name>.<pid>.<serial>.tmp", created
// exclusively, so nothing planted at a name is opened or written), which is then
// renamed over the file, so a reader or a crash sees the old content or the new one,
// never a mix or an empty file. Temporary files of this file that killed writes left
// behind are removed first (see `kStaleTemporaryAge`); a failed write removes its own.
// A new file gets mode 0666 before the umask; a replaced regular file keeps its
// permission bits, which its temporary file gets only once it holds the whole content
// (until then it is the owner's alone). A regular file this process may not open for
// writing (one its owner made read-only, say) is refused as a write in place would
// be, although the folder would allow the rename. A symbolic link to a regular file
// has its target replaced, and a dangling one has its target created; a link to a
// FIFO, device or directory is itself replaced by the file. Only where the folder
// refuses the temporary file (a folder made read-only: EACCES, EPERM or EROFS) is a
// regular file already there written in place instead: opened without following a
// link, truncated, then written; any other failure (a full disk, say) leaves it. An
// error carries the system's text alone ("Permission denied") and, but for a failed
// write in place, leaves the old file as it was.
Result<void> write_file(const std::filesystem::path& file, std::string_view content);

// Appends the content to a regular file, creating it when missing (mode 0666 before
// the umask); never truncates. A symbolic link, a FIFO or a device is refused with an
// error instead of being followed or waited on.
Result<void> append_file(const std::filesystem::path& file, std::string_view content);

// Writes all of `data` to the descriptor, resuming after interruptions and short
// writes; 0 on success, else the errno of the failed write.
int write_all(int fd, std::string_view data);

// Replaces the file with the content atomically, as `write_file` does, and never
// otherwise: a folder that refuses the temporary file makes the write fail with the
// old file as it was, while a file that is read-only itself is replaced all the same.
// The file at the path is replaced itself: a symbolic link there becomes the new
// regular file, with mode 0666 before the umask. An error carries the system's text
// alone.
Result<void> write_file_atomic(const std::filesystem::path& file, std::string_view content);

Result<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether the path's metadata can be read, following symbolic links.
bool path_exists(const std::filesystem::path& path);

// Removes one file (or symbolic link); never a directory. A missing file is an error
// like any other; callers that do not care drop it.
Result<void> remove_file(const std::filesystem::path& file);

}  // namespace vantrel
