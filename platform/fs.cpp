#include "platform/fs.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

}  // namespace

Result<void> write_file(const fs::path& file, std::string_view content) {
  std::optional<mode_t> keep_mode;
  const fs::path target = replaced_path(file, keep_mode);
  // A name no other writer uses, also not an overlapping write of the same file from
  // another thread; the dot keeps it out of plain listings.
  static std::atomic<unsigned> serial{0};
  const fs::path tmp =
      target.parent_path() / ("." + target.filename().string() + "." + std::to_string(::getpid()) +
                              "." + std::to_string(serial++) + ".tmp");
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(tmp.c_str(), flags, 0666);
  if (fd < 0 && errno == EEXIST) {
    // Left by an ended process that had this process id.
    ::unlink(tmp.c_str());
    fd = ::open(tmp.c_str(), flags, 0666);
  }
  if (fd < 0) return Error{std::strerror(errno)};
  auto fail = [&](int err) -> Result<void> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Error{std::strerror(err)};
  };
  if (keep_mode && ::fchmod(fd, *keep_mode) != 0) return fail(errno);
  reached(fs_testing::WriteStep::kTemporaryOpened, file);
  if (int err = fill(fd, content, file); err != 0) return fail(err);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno);
  reached(fs_testing::WriteStep::kRenamed, file);
  return {};
}

void fs_testing::set_write_step_hook(WriteStepHook hook) {
  write_step_hook.store(hook, std::memory_order_release);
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
  fs::path tmp = file;
  tmp += ".tmp";
  // Whatever stands at the temporary name (a file a failed write left, or a FIFO,
  // device or link put there) is replaced: never waited on, written through or renamed
  // into place. A directory there makes the write fail.
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return Error{std::strerror(errno)};
  reached(fs_testing::WriteStep::kTemporaryOpened, file);
  if (int err = fill(fd, content, file); err != 0) {
    ::close(fd);
    return Error{std::strerror(err)};
  }
  if (::close(fd) != 0) return Error{std::strerror(errno)};
  if (::rename(tmp.c_str(), file.c_str()) != 0) return Error{std::strerror(errno)};
  reached(fs_testing::WriteStep::kRenamed, file);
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
