#include "platform/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/support/temp_dir.h"

namespace vantrel {
namespace {

using testing::read_test_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_test_file;

mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

TEST(AppDirs, FollowHomeAndNameTheBundle) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  EXPECT_EQ(app_data_dir("com.vantrel.app"),
            home.path() / "Library/Application Support/com.vantrel.app");
  EXPECT_EQ(app_log_dir("com.vantrel.app"), home.path() / "Library/Logs/com.vantrel.app");
  EXPECT_FALSE(std::filesystem::exists(home.path() / "Library")) << "the lookup creates nothing";
}

TEST(AppDirs, EmptyHomeFallsBackToTheUserDatabase) {
  ScopedEnv env("HOME", std::string(""));
  auto dir = app_data_dir("com.vantrel.app");
  ASSERT_TRUE(dir.has_value());  // the test user has a passwd entry
  EXPECT_TRUE(dir->is_absolute());
}

TEST(StateFiles, ReadTrimsAndTreatsBadContentAsAbsent) {
  TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::optional<std::string> expected;
  } cases[] = {
      {"plain", "fr", "fr"},
      {"newline", "7\n", "7"},
      {"blanks", "  \t de \r\n", "de"},
      {"empty", "", ""},
      {"not_utf8", "f\xFFr", std::nullopt},
      {"missing", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto file = dir.path() / c.name;
    if (c.content) write_test_file(file, *c.content);
    EXPECT_EQ(read_state_file(file), c.expected) << c.name;
  }
  EXPECT_EQ(read_state_file(dir.path()), std::nullopt) << "a directory is unreadable as text";
}

TEST(StateFiles, WriteCreatesOrTruncates) {
  TempDir dir;
  auto file = dir.path() / "sweeps";
  ASSERT_TRUE(write_file(file, "12345").ok());
  ASSERT_TRUE(write_file(file, "3").ok());
  EXPECT_EQ(read_test_file(file), "3");
  EXPECT_FALSE(write_file(dir.path() / "missing" / "x", "1").ok());
}

TEST(AppendFile, CreatesThenAppendsAndRefusesWhatIsNotARegularFile) {
  TempDir dir;
  const auto log = dir.path() / "update-error.log";
  ASSERT_TRUE(append_file(log, "one\n").ok());
  ASSERT_TRUE(append_file(log, "two\n").ok());
  EXPECT_EQ(read_test_file(log), "one\ntwo\n");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~current_umask());

  // A FIFO nobody reads would block the writer for good; a link is not followed.
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto link = dir.path() / "link";
  std::filesystem::create_symlink(log, link);
  for (const auto& path : {fifo, link, dir.path()}) {
    EXPECT_FALSE(append_file(path, "x\n").ok()) << path;
  }
  EXPECT_EQ(read_test_file(log), "one\ntwo\n");
}

TEST(StateFiles, AtomicReplacementGoesThroughTmp) {
  TempDir dir;
  auto file = dir.path() / "telemetry-id";
  write_test_file(file, "old");
  ASSERT_TRUE(write_file_atomic(file, "new").ok());
  EXPECT_EQ(read_test_file(file), "new");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "telemetry-id.tmp"));

  // A reader racing the writer sees one whole content or the other, never a mix.
  ASSERT_TRUE(write_file_atomic(file, std::string(4096, 'b')).ok());
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      auto text = read_state_file(file);
      if (text && *text != std::string(4096, 'a') && *text != std::string(4096, 'b')) ++torn;
    }
  });
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(write_file_atomic(file, std::string(4096, i % 2 ? 'a' : 'b')).ok());
  }
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST(StateFiles, FailedAtomicWriteLeavesTheOldContent) {
  if (::geteuid() == 0) {
    // root ignores directory permissions; use a tmp path that is a directory instead.
    TempDir dir;
    auto file = dir.path() / "telemetry-id";
    write_test_file(file, "old");
    std::filesystem::create_directory(dir.path() / "telemetry-id.tmp");
    EXPECT_FALSE(write_file_atomic(file, "new").ok());
    EXPECT_EQ(read_test_file(file), "old");
    return;
  }
  TempDir dir;
  auto file = dir.path() / "telemetry-id";
  write_test_file(file, "old");
  ::chmod(dir.path().c_str(), 0555);
  EXPECT_FALSE(write_file_atomic(file, "new").ok());
  EXPECT_EQ(read_test_file(file), "old");
}

TEST(Dirs, CreateDirAllMakesEveryParent) {
  TempDir dir;
  auto deep = dir.path() / "a/b/c";
  ASSERT_TRUE(create_dir_all(deep).ok());
  ASSERT_TRUE(create_dir_all(deep).ok()) << "an existing directory is a success";
  write_test_file(dir.path() / "file", "x");
  EXPECT_FALSE(create_dir_all(dir.path() / "file").ok());
  EXPECT_FALSE(create_dir_all(dir.path() / "file" / "sub").ok());
  EXPECT_TRUE(path_exists(deep));
  EXPECT_FALSE(path_exists(dir.path() / "nope"));
}

}  // namespace
}  // namespace vantrel
