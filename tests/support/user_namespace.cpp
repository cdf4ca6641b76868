#include "tests/support/user_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vantrel::testing {
namespace {

// The files under /proc/self take the whole text in one write or not at all.
Result<void> write_whole(const char* file, const std::string& text) {
  const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Error{std::string("open ") + file + ": " + std::strerror(errno)};
  const ssize_t written = ::write(fd, text.data(), text.size());
  const int error = errno;
  ::close(fd);
  if (written != static_cast<ssize_t>(text.size())) {
    return Error{std::string("write ") + file + ": " + std::strerror(error)};
  }
  return {};
}

}  // namespace

Result<void> enter_user_namespace(uid_t uid, gid_t gid, int extra_flags) {
  // The ids outside, read before the unshare: inside they are unmapped until the maps
  // are written.
  const std::string outer_uid = std::to_string(::getuid());
  const std::string outer_gid = std::to_string(::getgid());
  if (::unshare(CLONE_NEWUSER | extra_flags) != 0) {
    return Error{std::string("unshare: ") + std::strerror(errno)};
  }
  if (auto denied = write_whole("/proc/self/setgroups", "deny"); !denied) return denied;
  if (auto mapped = write_whole("/proc/self/uid_map", std::to_string(uid) + " " + outer_uid + " 1");
      !mapped) {
    return mapped;
  }
  return write_whole("/proc/self/gid_map", std::to_string(gid) + " " + outer_gid + " 1");
}

}  // namespace vantrel::testing
