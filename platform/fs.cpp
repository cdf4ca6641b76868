#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <vector>

#include "platform/env.h"
#include "platform/fs_testing.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace vantrel {
namespace {

Error os_error(std::string_view what, const fs::path& path, int err) {
  return Error{std::string(what) + " " + path.string() + ": " + std::strerror(err)};
}

}  // namespace

std::optional<fs::path> home_dir() {
  if (auto home = env_var_os("HOME"); home && !home->empty()) return fs::path(*home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  return fs::path(found->pw_dir);
}

std::optional<fs::path> app_data_dir(std::string_view bundle_identifier) {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / "Library" / "Application Support" / std::string(bundle_identifier);
}

std::optional<fs::path> app_log_dir(std::string_view bundle_identifier) {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / "Library" / "Logs" / std::string(bundle_identifier);
}

Result<void> create_dir_all(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error{"cannot create " + dir.string() + ": " + ec.message()};
  if (!fs::is_directory(dir, ec)) return Error{"not a directory: " + dir.string()};
  return {};
}

Result<std::string> read_regular_file(const fs::path& file, std::size_t max_bytes) {
  // Looked at before the open as well, so a device behind the path is never opened.
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return Error{"not a regular file: " + file.string()};
  }
  // Non-blocking: should a FIFO be swapped in after the check, the open returns at once.
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return os_error("cannot open", file, errno);
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return os_error("cannot read", file, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error{"not a regular file: " + file.string()};
  }
  std::string content;
  char buffer[8192];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return os_error("cannot read", file, err);
    }
    if (n == 0) break;
    // The size is judged by what is read, not by fstat: the file may grow meanwhile.
    if (static_cast<std::size_t>(n) > max_bytes - content.size()) {
      ::close(fd);
      return Error{"larger than " + std::to_string(max_bytes) + " bytes: " + file.string()};
    }
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

Result<std::string> read_text_file(const fs::path& file, std::size_t max_bytes) {
  Result<std::string> content = read_regular_file(file, max_bytes);
  if (content && !is_valid_utf8(*content)) return Error{"not UTF-8: " + file.string()};
  return content;
}

std::optional<std::string> read_state_file(const fs::path& file) {
  auto text = read_text_file(file);
  if (!text) return std::nullopt;
  return std::string(trim_unicode_whitespace(*text));
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

namespace {

std::atomic<fs_testing::WriteStepHook> write_step_hook{nullptr};

void reached(fs_testing::WriteStep step, const fs::path& file) {
  if (auto hook = write_step_hook.load(std::memory_order_acquire)) hook(step, file);
}

// Fills a fresh temporary file and flushes it to the disk, so the rename that follows
// never publishes a file whose data is still missing after a power loss.
int fill(int fd, std::string_view content, const fs::path& file) {
  const std::size_t half = content.size() / 2;
  if (int err = write_all(fd, content.substr(0, half)); err != 0) return err;
  reached(fs_testing::WriteStep::kPartWritten, file);
  if (int err = write_all(fd, content.substr(half)); err != 0) return err;
  if (::fsync(fd) != 0) return errno;
  reached(fs_testing::WriteStep::kWritten, file);
  return 0;
}

// The path a write replaces. A symbolic link is followed where an open for writing
// would follow it: to a regular file (whose permission bits are kept) or, when it
// dangles, to where it leads. A link to anything else (a FIFO, device or directory)
// is replaced itself, so a state file planted as such a link heals on its next write.
fs::path replaced_path(const fs::path& file, std::optional<mode_t>& keep_mode) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return file;
  if (!S_ISLNK(st.st_mode)) {
    if (S_ISREG(st.st_mode)) keep_mode = st.st_mode & 0777;
    return file;
  }
  if (::stat(file.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return file;
    keep_mode = st.st_mode & 0777;
    char* real = ::realpath(file.c_str(), nullptr);
    if (real == nullptr) return file;
    fs::path target(real);
    std::free(real);
    return target;
  }
  if (errno != ENOENT) return file;
  fs::path at = file;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    const fs::path next = fs::read_symlink(at, ec);
    if (ec) return at;  // the end of the chain: the file to create
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return file;
}

// Temporary files are named ".<name>.<pid>.<serial>.tmp" beside the file they replace:
// the process id and a serial of the process make a name that no other write uses,
// and the leading dot keeps it out of plain listings.
std::atomic<unsigned long> temporary_serial{0};

std::string temporary_prefix(const fs::path& target) {
  return "." + target.filename().string() + ".";
}

fs::path temporary_path(const fs::path& target, pid_t pid, unsigned long serial) {
  return target.parent_path() /
         (temporary_prefix(target) + std::to_string(pid) + "." + std::to_string(serial) + ".tmp");
}

// The decimal number `text` spells as the writer spells numbers (digits alone, no
// leading zero); none for anything else.
std::optional<unsigned long> canonical_number(std::string_view text) {
  unsigned long value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || ptr != end || std::to_string(value) != text) return std::nullopt;
  return value;
}

// The process id in `name` when the name is one this writer gives the temporary files
// of the file whose prefix is `prefix`; none for any other name, which is never ours.
std::optional<pid_t> temporary_owner(std::string_view name, std::string_view prefix) {
  constexpr std::string_view suffix = ".tmp";
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix)) {
    return std::nullopt;
  }
  name = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto pid = canonical_number(name.substr(0, dot));
  if (!pid || !canonical_number(name.substr(dot + 1))) return std::nullopt;
  if (*pid == 0 || *pid > static_cast<unsigned long>(std::numeric_limits<pid_t>::max())) {
    return std::nullopt;
  }
  return static_cast<pid_t>(*pid);
}

// The temporary files this process is writing at the moment. Cleaning up after killed
// writes skips them, so it never takes a file from under a write in another thread.
class WritesInProgress {
 public:
  void add(const std::string& tmp) {
    std::lock_guard<std::mutex> lock(mutex_);
    paths_.insert(tmp);
  }
  void remove(const std::string& tmp) {
    std::lock_guard<std::mutex> lock(mutex_);
    paths_.erase(tmp);
  }
  bool contains(const std::string& tmp) {
    std::lock_guard<std::mutex> lock(mutex_);
    return paths_.count(tmp) != 0;
  }

 private:
  std::mutex mutex_;
  std::set<std::string> paths_;
};

WritesInProgress& writes_in_progress() {
  static WritesInProgress writes;
  return writes;
}

// Whether a process with this id may be running: one of another user answers EPERM,
// and only "no such process" counts as gone.
bool process_may_run(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Removes the temporary files of `target` that killed writes left behind. Only what
// cannot still be in use goes: a regular file or a symbolic link (removed itself, never
// followed) under the exact name this writer gives, that no write of this process is
// using, whose process is gone, and that has not changed for `kStaleTemporaryAge`. The
// age covers a writer whose process ids this process does not see (one in another pid
// namespace sharing the folder): its file is left rather than its write broken. What
// cannot be removed stays; the write goes on either way.
void remove_stale_temporaries(const fs::path& target) {
  const fs::path dir = target.parent_path();
  const int dir_fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  DIR* listing = ::fdopendir(dir_fd);
  if (listing == nullptr) {
    ::close(dir_fd);
    return;
  }
  const std::string prefix = temporary_prefix(target);
  const pid_t self = ::getpid();
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  while (const struct dirent* entry = ::readdir(listing)) {
    const auto owner = temporary_owner(entry->d_name, prefix);
    if (!owner) continue;
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
    if (now.tv_sec - st.st_mtim.tv_sec < kStaleTemporaryAge.count()) continue;
    if (*owner == self ? writes_in_progress().contains((dir / entry->d_name).string())
                       : process_may_run(*owner)) {
      continue;
    }
    (void)::unlinkat(dir_fd, entry->d_name, 0);
  }
  ::closedir(listing);
}

// Opens a new, empty temporary file beside `target` under a name of this write's own,
// noted as in progress, with the given mode before the umask. It is created
// exclusively and never through a link: whatever stands at a name (a file, a link, a
// FIFO, a directory) is passed over for the next name, never opened, written or
// removed. The descriptor, or minus the errno.
int create_temporary(const fs::path& target, mode_t mode, fs::path& tmp) {
  constexpr int kNamesTried = 100;
  int err = EEXIST;
  for (int i = 0; i < kNamesTried && err == EEXIST; ++i) {
    tmp = temporary_path(target, ::getpid(), temporary_serial.fetch_add(1));
    writes_in_progress().add(tmp.string());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    err = errno;
    writes_in_progress().remove(tmp.string());
  }
  return -err;
}

struct Replacement {
  int err = 0;                     // 0 when the file was replaced
  bool temporary_refused = false;  // no temporary file could be created
};

// Replaces `target` with the content through a temporary file of its own in the same
// folder. `file` is the path the caller named, for the test seam. A failed write
// removes its temporary file and leaves the target as it was.
Replacement replace_through_temporary(const fs::path& target, const fs::path& file,
                                      std::string_view content, std::optional<mode_t> keep_mode) {
  remove_stale_temporaries(target);
  fs::path tmp;
  // The replacement of a kept file is its owner's alone until it is whole: created with
  // the umask's mode, it would show a private file's new content to others meanwhile.
  int fd = create_temporary(target, keep_mode ? 0600 : 0666, tmp);
  if (fd < 0) return Replacement{-fd, true};
  auto fail = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    writes_in_progress().remove(tmp.string());
    return Replacement{err, false};
  };
  reached(fs_testing::WriteStep::kTemporaryOpened, file);
  if (int err = fill(fd, content, file); err != 0) return fail(err);
  if (keep_mode && ::fchmod(fd, *keep_mode) != 0) return fail(errno);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno);
  writes_in_progress().remove(tmp.string());
  reached(fs_testing::WriteStep::kRenamed, file);
  return {};
}

// The system refuses this process the change: a mode or owner that does not allow it,
// a file or folder made immutable, or a read-only file system.
bool is_refusal(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// Why an open of the regular file for writing, as a write in place makes, would be
// refused; 0 when it would not. The file is opened without truncating and closed
// again, so nothing in it changes; a file that is gone or has become something else
// meanwhile is left to the replacement.
int refused_writing(const fs::path& target) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return is_refusal(errno) ? errno : 0;
  ::close(fd);
  return 0;
}

// Writes the content over the regular file itself, for a folder that refuses new
// files while the file in it may still be writable. Never through a link and never
// into a FIFO or device: for those, and whenever the file turns out not to be a
// regular one, `refused` (why the replacement failed) is the answer. 0 on success.
int write_in_place(const fs::path& target, std::string_view content, int refused) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return refused;
  const int fd =
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return errno == ELOOP || errno == ENXIO ? refused : errno;
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = refused;
  } else if (::ftruncate(fd, 0) != 0) {
    err = errno;
  } else {
    err = write_all(fd, content);
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

}  // namespace

Result<void> write_file(const fs::path& file, std::string_view content) {
  std::optional<mode_t> keep_mode;
  const fs::path target = replaced_path(file, keep_mode);
  // These files were always written in place: a file the user made read-only keeps its
  // content even though the folder would let a rename replace it, and a folder the
  // user made read-only still lets the program keep a choice in a file that stays
  // writable.
  if (keep_mode) {
    if (int err = refused_writing(target); err != 0) return Error{std::strerror(err)};
  }
  const Replacement replaced = replace_through_temporary(target, file, content, keep_mode);
  if (replaced.err == 0) return {};
  if (replaced.temporary_refused && is_refusal(replaced.err)) {
    if (int err = write_in_place(target, content, replaced.err); err != 0) {
      return Error{std::strerror(err)};
    }
    return {};
  }
  return Error{std::strerror(replaced.err)};
}

void fs_testing::set_write_step_hook(WriteStepHook hook) {
  write_step_hook.store(hook, std::memory_order_release);
}

fs::path fs_testing::next_temporary_path(const fs::path& file) {
  return temporary_path(file, ::getpid(), temporary_serial.load());
}

Result<void> append_file(const fs::path& file, std::string_view content) {
  // O_NONBLOCK so that opening a FIFO nobody reads fails instead of hanging; it has
  // no effect on a regular file.
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                  0666);
  if (fd < 0) return os_error("cannot open", file, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error{"not a regular file: " + file.string()};
  }
  if (int err = write_all(fd, content); err != 0) {
    ::close(fd);
    return os_error("cannot write", file, err);
  }
  if (::close(fd) != 0) return os_error("cannot close", file, errno);
  return {};
}

Result<void> rename_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return os_error("cannot rename", from, errno);
  return {};
}

Result<void> write_file_atomic(const fs::path& file, std::string_view content) {
  const Replacement replaced = replace_through_temporary(file, file, content, std::nullopt);
  if (replaced.err != 0) return Error{std::strerror(replaced.err)};
  return {};
}

bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<void> remove_file(const fs::path& file) {
  if (::unlink(file.c_str()) != 0) return os_error("cannot remove", file, errno);
  return {};
}

}  // namespace vantrel
