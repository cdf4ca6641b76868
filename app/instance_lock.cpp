#include "app/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/console.h"
#include "platform/exit.h"
#include "platform/fs.h"
#include "telemetry/telemetry.h"

namespace vantrel {
namespace {

std::optional<std::chrono::nanoseconds> age_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return std::nullopt;
  auto to_ns = [](const timespec& ts) {
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  auto age = to_ns(now) - to_ns(st.st_mtim);
  if (age < std::chrono::nanoseconds::zero()) return std::nullopt;  // written in the future
  return age;
}

}  // namespace

std::string age_bucket(std::optional<std::chrono::nanoseconds> age) {
  if (!age) return "unknown";
  auto s = std::chrono::duration_cast<std::chrono::seconds>(*age).count();
  if (s <= 9) return "under_10s";
  if (s < 300) return "under_5m";
  if (s < 86400) return "under_1d";
  return "over_1d";
}

LockAttempt try_instance_lock(std::string_view bundle_identifier) {
  LockAttempt attempt;
  auto dir = app_data_dir(bundle_identifier);
  if (!dir) return attempt;
  (void)create_dir_all(*dir);
  auto path = *dir / "instance.lock";
  // Close-on-exec: children (curl, the fetch helper, the relaunch script) must not
  // keep the lock alive after this process ends. Non-blocking: a FIFO put at the path
  // must not hold start-up in open(2); it, and anything else that is not a regular
  // file, is a lock file that cannot be opened.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0) return attempt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return attempt;
  }
  attempt.protected_start = true;
  // Measured before the lock is tried: the holder wrote its start time here.
  attempt.holder_age = age_of(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return attempt;
  }
  attempt.acquired = true;
  // Record this instance's start; the access time stays as it is.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  (void)::futimens(fd, times);
  // The descriptor is never closed: the kernel drops the lock when the process ends.
  return attempt;
}

void acquire_instance_lock(std::string_view bundle_identifier) {
  LockAttempt attempt = try_instance_lock(bundle_identifier);
  if (!attempt.protected_start || attempt.acquired) return;
  print_stdout("Vantrel is already running.");
  capture_blocking("second_instance_blocked",
                   {EventProperty{"first_instance_age", age_bucket(attempt.holder_age)}});
  exit_process(0);
}

}  // namespace vantrel
