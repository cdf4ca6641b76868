#include "platform/fs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "platform/fs_testing.h"
#include "platform/text.h"
#include "tests/support/hostile_files.h"
#include "tests/support/temp_dir.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using fs_testing::WriteStep;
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

TEST(StateFiles, TrimmingTakesEveryUnicodeWhiteSpaceAndNothingElse) {
  TempDir dir;
  const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                            0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                            0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : white) {
    std::string blank;
    utf8_append(blank, c);
    write_test_file(dir.path() / "language", blank + "fr" + blank + blank);
    EXPECT_EQ(read_state_file(dir.path() / "language"), "fr") << std::hex << "U+" << +c;
  }
  // Format characters and old spaces that Unicode does not count as white space.
  const char32_t kept[] = {0x180E, 0x200B, 0x200C, 0x200D, 0x2060, 0xFEFF, 0x1C};
  for (char32_t c : kept) {
    std::string other;
    utf8_append(other, c);
    write_test_file(dir.path() / "language", other + "fr");
    EXPECT_EQ(read_state_file(dir.path() / "language"), other + "fr") << std::hex << "U+" << +c;
  }
}

TEST(StateFiles, OnlyARegularFileWithinTheBoundIsRead) {
  TempDir dir;
  for (const auto& c : testing::hostile_cases()) {
    const auto file = dir.path() / c.name;
    testing::make_hostile_file(file, c.kind, "fr");
    testing::ScopedFileModesApply modes;
    EXPECT_EQ(read_state_file(file), std::nullopt) << c.name;
    if (c.kind != testing::HostileKind::kHuge) {
      EXPECT_FALSE(read_text_file(file, 100 * 1024 * 1024).ok()) << c.name << " at any bound";
    }
  }

  const auto at_bound = dir.path() / "at_bound";
  write_test_file(at_bound, "7" + std::string(kStateFileMaxBytes - 1, ' '));
  EXPECT_EQ(read_state_file(at_bound), "7");
  const auto over = dir.path() / "over";
  write_test_file(over, "7" + std::string(kStateFileMaxBytes, ' '));
  EXPECT_EQ(read_state_file(over), std::nullopt);
  EXPECT_TRUE(read_text_file(over, kStateFileMaxBytes + 1).ok()) << "the caller sets the bound";

  // A link to a regular file is followed.
  fs::create_symlink(at_bound, dir.path() / "link");
  EXPECT_EQ(read_state_file(dir.path() / "link"), "7");
}

TEST(StateFiles, WriteReplacesTheFileAndKeepsItsMode) {
  TempDir dir;
  const mode_t umask_now = current_umask();
  struct stat st {};

  const auto fresh = dir.path() / "first_run_done";
  ASSERT_TRUE(write_file(fresh, "1").ok());
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~umask_now);

  const auto kept = dir.path() / "sweeps";
  write_test_file(kept, "1");
  ASSERT_EQ(::chmod(kept.c_str(), 0640), 0);
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  const ino_t old_inode = st.st_ino;
  ASSERT_TRUE(write_file(kept, "2").ok());
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_NE(st.st_ino, old_inode) << "replaced, not rewritten in place";
  EXPECT_EQ(read_test_file(kept), "2");

  // A link to a regular file stays a link; its target gets the content.
  const auto target = dir.path() / "target";
  write_test_file(target, "de");
  fs::create_symlink(target, dir.path() / "language");
  ASSERT_TRUE(write_file(dir.path() / "language", "fr").ok());
  EXPECT_TRUE(fs::is_symlink(dir.path() / "language"));
  EXPECT_EQ(read_test_file(target), "fr");

  // A dangling link has its target created, as an open would; where that cannot be
  // made, the write fails.
  fs::create_symlink("made", dir.path() / "dangling");
  ASSERT_TRUE(write_file(dir.path() / "dangling", "1").ok());
  EXPECT_TRUE(fs::is_symlink(dir.path() / "dangling"));
  EXPECT_EQ(read_test_file(dir.path() / "made"), "1");
  fs::create_symlink(dir.path() / "nowhere" / "x", dir.path() / "nowhere_link");
  EXPECT_FALSE(write_file(dir.path() / "nowhere_link", "1").ok());
  EXPECT_TRUE(fs::is_symlink(dir.path() / "nowhere_link"));

  // A link to a FIFO is replaced by the file; the FIFO is not touched.
  const auto fifo_link = dir.path() / "ask_done";
  testing::make_hostile_file(fifo_link, testing::HostileKind::kLinkToFifo, "");
  ASSERT_TRUE(write_file(fifo_link, "1").ok());
  EXPECT_FALSE(fs::is_symlink(fifo_link));
  EXPECT_EQ(read_state_file(fifo_link), "1");
  EXPECT_TRUE(fs::is_fifo(dir.path() / ".ask_done.fifo"));

  // A directory cannot be replaced: an error, and nothing is left behind.
  fs::create_directory(dir.path() / "dir");
  EXPECT_FALSE(write_file(dir.path() / "dir", "1").ok());
  EXPECT_TRUE(fs::is_directory(dir.path() / "dir"));

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".ask_done.fifo", "ask_done", "dangling", "dir",
                                             "first_run_done", "language", "made", "nowhere_link",
                                             "sweeps", "target"}));
}

WriteStep kill_at_step = WriteStep::kTemporaryOpened;

void kill_self_at_step(WriteStep step, const fs::path&) {
  if (step == kill_at_step) ::kill(::getpid(), SIGKILL);
}

TEST(StateFiles, AKillDuringAWriteLeavesTheOldOrTheNewContent) {
  const struct {
    const char* name;
    Result<void> (*write)(const fs::path&, std::string_view);
  } writers[] = {{"write_file", &write_file}, {"write_file_atomic", &write_file_atomic}};
  const struct {
    WriteStep step;
    bool replaced;
  } steps[] = {{WriteStep::kTemporaryOpened, false},
               {WriteStep::kPartWritten, false},
               {WriteStep::kWritten, false},
               {WriteStep::kRenamed, true}};
  for (const auto& writer : writers) {
    for (const auto& step : steps) {
      for (std::optional<std::string> old :
           {std::optional<std::string>("de"), std::optional<std::string>()}) {
        const std::string where = std::string(writer.name) + " step " +
                                  std::to_string(static_cast<int>(step.step)) +
                                  (old ? " over a file" : " to a new file");
        TempDir dir;
        const auto file = dir.path() / "language";
        if (old) write_test_file(file, *old);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
          kill_at_step = step.step;
          fs_testing::set_write_step_hook(&kill_self_at_step);
          (void)writer.write(file, "fr-long-enough-to-tear");
          ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << where;
        EXPECT_EQ(read_state_file(file), step.replaced ? "fr-long-enough-to-tear" : old) << where;
        // What the kill left behind does not stop the next write.
        ASSERT_TRUE(writer.write(file, "it").ok()) << where;
        EXPECT_EQ(read_state_file(file), "it") << where;
      }
    }
  }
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
  for (auto* writer : {&write_file_atomic, &write_file}) {
    ASSERT_TRUE(writer(file, std::string(4096, 'b')).ok());
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
      while (!stop) {
        auto text = read_state_file(file);
        if (!text || (*text != std::string(4096, 'a') && *text != std::string(4096, 'b'))) ++torn;
      }
    });
    for (int i = 0; i < 300; ++i) {
      ASSERT_TRUE(writer(file, std::string(4096, i % 2 ? 'a' : 'b')).ok());
    }
    stop = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
  }
}

TEST(StateFiles, AtomicWriteReplacesWhateverStandsAtTheTemporaryName) {
  for (const auto& c : testing::hostile_cases()) {
    TempDir dir;
    auto file = dir.path() / "telemetry-id";
    write_test_file(file, "old");
    testing::make_hostile_file(dir.path() / "telemetry-id.tmp", c.kind, "tmp");
    std::future<bool> written = std::async(std::launch::async, [file] {
      testing::ScopedFileModesApply as_a_user;
      return write_file_atomic(file, "new").ok();
    });
    ASSERT_EQ(written.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << c.name << ": the write hangs";
    if (c.kind == testing::HostileKind::kDirectory) {
      EXPECT_FALSE(written.get()) << c.name;
      EXPECT_EQ(read_test_file(file), "old") << c.name;
      continue;
    }
    EXPECT_TRUE(written.get()) << c.name;
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file))) << c.name;
    EXPECT_EQ(read_state_file(file), "new") << c.name;
  }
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
