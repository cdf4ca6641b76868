#include "app/instance_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/fs.h"
#include "platform/process.h"
#include "tests/support/hostile_files.h"
#include "tests/support/temp_dir.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

TEST(AgeBucket, Boundaries) {
  const struct {
    std::optional<std::chrono::nanoseconds> age;
    const char* bucket;
  } cases[] = {
      {std::nullopt, "unknown"}, {0s, "under_10s"},    {9900ms, "under_10s"},
      {10s, "under_5m"},         {299s, "under_5m"},   {299999ms, "under_5m"},
      {300s, "under_1d"},        {86399s, "under_1d"}, {86400s, "over_1d"},
      {86400s * 400, "over_1d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(age_bucket(c.age), c.bucket)
        << (c.age ? std::to_string(c.age->count()) + " ns" : "unknown");
  }
}

class InstanceLock : public ::testing::Test {
 protected:
  InstanceLock() : home_env_("HOME", home_.path().string()) {}
  std::filesystem::path lock_file() const {
    return *app_data_dir("com.vantrel.app") / "instance.lock";
  }
  TempDir home_;
  ScopedEnv home_env_;
};

TEST_F(InstanceLock, FirstTakesItSecondIsBlockedWithTheHoldersAge) {
  LockAttempt first = try_instance_lock("com.vantrel.app");
  EXPECT_TRUE(first.protected_start);
  EXPECT_TRUE(first.acquired);
  ASSERT_TRUE(std::filesystem::exists(lock_file()));

  // The holder stamped its start: a second attempt measures a small, known age.
  LockAttempt second = try_instance_lock("com.vantrel.app");
  EXPECT_TRUE(second.protected_start);
  EXPECT_FALSE(second.acquired);
  ASSERT_TRUE(second.holder_age.has_value());
  EXPECT_EQ(age_bucket(second.holder_age), "under_10s");
}

TEST_F(InstanceLock, AgeInTheFutureIsUnknownAndContentIsKept) {
  std::filesystem::create_directories(lock_file().parent_path());
  testing::write_test_file(lock_file(), "keep me");
  const time_t future_secs = ::time(nullptr) + 3600;
  const struct timespec future[2] = {{0, UTIME_OMIT}, {future_secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, lock_file().c_str(), future, 0), 0);
  LockAttempt attempt = try_instance_lock("com.vantrel.app");
  EXPECT_TRUE(attempt.acquired);
  EXPECT_EQ(age_bucket(attempt.holder_age), "unknown");
  EXPECT_EQ(testing::read_test_file(lock_file()), "keep me");
  // The holder stamps its own start over the future time. File times and time() tick
  // from different clocks, so the stamp is judged against the hour ahead, not now.
  struct stat st {};
  ASSERT_EQ(::stat(lock_file().c_str(), &st), 0);
  EXPECT_LT(st.st_mtim.tv_sec, future_secs - 1800) << "the holder stamps its own start";
}

TEST_F(InstanceLock, APathThatIsNoRegularFileStartsUnprotectedAtOnce) {
  for (const auto& c : testing::hostile_cases()) {
    TempDir home;
    ScopedEnv home_env("HOME", home.path().string());
    std::filesystem::create_directories(lock_file().parent_path());
    testing::make_hostile_file(lock_file(), c.kind, "keep me");
    const auto type_before = std::filesystem::symlink_status(lock_file()).type();
    testing::ScopedFileModesApply modes;
    LockAttempt attempt = try_instance_lock("com.vantrel.app");
    // A large regular file is still a lock file; its content is never touched.
    const bool regular = c.kind == testing::HostileKind::kHuge;
    EXPECT_EQ(attempt.protected_start, regular) << c.name;
    EXPECT_EQ(attempt.acquired, regular) << c.name;
    EXPECT_EQ(std::filesystem::symlink_status(lock_file()).type(), type_before) << c.name;
    if (regular) {
      EXPECT_EQ(std::filesystem::file_size(lock_file()), 50u * 1024 * 1024) << c.name;
    } else {
      // Unprotected: start-up goes on without a line.
      ::testing::internal::CaptureStdout();
      acquire_instance_lock("com.vantrel.app");
      EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.name;
    }
  }
}

TEST_F(InstanceLock, AChildStartedByTheHolderDoesNotKeepTheLock) {
  // The holder is a child of the test, so it can end and drop the lock; before it
  // ends it starts a long-lived child of its own, as the program starts helpers.
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    if (!try_instance_lock("com.vantrel.app").acquired) ::_exit(2);
    Result<pid_t> sleeper = spawn_inheriting("/bin/sleep", {"30"});
    if (!sleeper) ::_exit(3);
    const pid_t pid = *sleeper;
    (void)!::write(report[1], &pid, sizeof pid);
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t sleeper = -1;
  const ssize_t got = ::read(report[0], &sleeper, sizeof sleeper);
  ::close(report[0]);
  struct KillAtEnd {
    pid_t& pid;
    ~KillAtEnd() {
      if (pid > 0) ::kill(pid, SIGKILL);  // reaped by whoever adopted it
    }
  } kill_at_end{sleeper};
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof sleeper));

  // The holder is gone and its child still runs: the lock must be free.
  EXPECT_EQ(::kill(sleeper, 0), 0) << "the holder's child should still run";
  const std::string fd_dir = "/proc/" + std::to_string(sleeper) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fd_dir)) {
    std::error_code ec;
    EXPECT_NE(std::filesystem::read_symlink(entry.path(), ec), lock_file())
        << "the child inherited the lock descriptor " << entry.path();
  }
  int fd = ::open(lock_file().c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The child drops its copy of the descriptor while it starts the new program, and
  // the kernel may finish that close a moment after the child shows no such
  // descriptor any more; a child that kept it would hold the lock for its 30 s.
  int rc = -1;
  for (int i = 0; i < 500 && rc != 0; ++i) {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
    if (rc != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(rc, 0) << "the holder's child keeps the lock alive";
  ::close(fd);
}

TEST_F(InstanceLock, UnwritableDataDirectoryStartsUnprotected) {
  // "Library" as a file: neither the directory nor the lock file can be made.
  testing::write_test_file(home_.path() / "Library", "");
  LockAttempt attempt = try_instance_lock("com.vantrel.app");
  EXPECT_FALSE(attempt.protected_start);
  EXPECT_FALSE(attempt.acquired);
  acquire_instance_lock("com.vantrel.app");  // returns: an unprotected start goes on
}

TEST_F(InstanceLock, BlockedStartSaysSoAndExitsWithStatusZero) {
  ASSERT_TRUE(try_instance_lock("com.vantrel.app").acquired);
  // A forked child shares this HOME; its own open of the lock file is blocked by the
  // lock this process holds.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        ScopedEnv ci("CI", std::string("1"));
        acquire_instance_lock("com.vantrel.app");
        std::exit(3);
      },
      ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
}

}  // namespace
}  // namespace vantrel
