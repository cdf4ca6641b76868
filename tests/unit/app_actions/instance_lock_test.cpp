#include "app/instance_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/fs.h"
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
  const struct timespec future[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, lock_file().c_str(), future, 0), 0);
  LockAttempt attempt = try_instance_lock("com.vantrel.app");
  EXPECT_TRUE(attempt.acquired);
  EXPECT_EQ(age_bucket(attempt.holder_age), "unknown");
  EXPECT_EQ(testing::read_test_file(lock_file()), "keep me");
  struct stat st {};
  ASSERT_EQ(::stat(lock_file().c_str(), &st), 0);
  EXPECT_LE(st.st_mtim.tv_sec, ::time(nullptr)) << "the holder stamps its own start";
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
