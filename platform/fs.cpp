#include "platform/fs.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/env.h"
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

Result<std::string> read_text_file(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error("cannot open", file, errno);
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
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!is_valid_utf8(content)) return Error{"not UTF-8: " + file.string()};
  return content;
}

Result<std::string> read_regular_file(const fs::path& file, std::size_t max_bytes) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return os_error("cannot open", file, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error{"not a regular file: " + file.string()};
  }
  std::string content;
  char buffer[8192];
  while (content.size() <= max_bytes) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return os_error("cannot read", file, err);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (content.size() > max_bytes) return Error{"too large: " + file.string()};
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

Result<void> write_file(const fs::path& file, std::string_view content) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error{std::strerror(errno)};
  if (int err = write_all(fd, content); err != 0) {
    ::close(fd);
    return Error{std::strerror(err)};
  }
  if (::close(fd) != 0) return Error{std::strerror(errno)};
  return {};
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
  if (auto written = write_file(tmp, content); !written) return written;
  return rename_file(tmp, file);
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
