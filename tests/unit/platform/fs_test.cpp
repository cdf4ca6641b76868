/*
 * Tests the file helpers: app directory lookup under HOME, read_state_file's trimming and its
 * refusal of files that are not regular, too large or not UTF-8, write_file and write_file_atomic,
 * append_file and create_dir_all. Both writers stage content in a dot-named temporary file beside
 * the target and rename it over; write_file also writes an existing file in place when the folder
 * takes no new entries. The fs_testing step hook calls back at each WriteStep with the target
 * path. Tests reach it through file-scope globals (temporary_modes, kill_at_step, nested_write)
 * and reset hook and global before any assertion can return. Tests that change limits, mounts or
 * signals run in forked or death-test children.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs_testing.h"
#include "platform/text.h"
#include "tests/support/bounded.h"
#include "tests/support/hostile_files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/user_namespace.h"
#include "tests/unit/telemetry/child_check.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using fs_testing::WriteStep;
using testing::names_in;
using testing::read_test_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_test_file;

// The umask can only be read by setting it, so the old value is put straight back.
mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Later tests take kWriters[0] as the in-place writer and kWriters[1] as the atomic one, so the
// order of this table matters.
const struct Writer {
  const char* name;
  Result<void> (*write)(const fs::path&, std::string_view);
} kWriters[] = {{"write_file", &write_file}, {"write_file_atomic", &write_file_atomic}};

// Makes the entry (a link itself, not its target) look untouched for twice the time
// after which a writer may take a left-over temporary file for stale.
void backdate(const fs::path& path) {
  // times[0] is the access time and times[1] the modification time; both are set to now minus
  // twice kStaleTemporaryAge.
  struct timespec times[2]{};
  ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &times[0]), 0);
  times[0].tv_sec -= 2 * kStaleTemporaryAge.count();
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A process id no process can have: one above the system's limit.
pid_t unused_pid() {
  // std::stol stops at the trailing newline of the proc file.
  const long pid_max = std::stol(read_test_file("/proc/sys/kernel/pid_max"));
  return static_cast<pid_t>(pid_max + 1);
}

TEST(AppDirs, FollowHomeAndNameTheBundle) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  EXPECT_EQ(app_data_dir("com.vantrel.app"),
            home.path() / "Library/Application Support/com.vantrel.app");
  EXPECT_EQ(app_log_dir("com.vantrel.app"), home.path() / "Library/Logs/com.vantrel.app");
  // Only the paths are computed; the test relies on nothing being made under HOME.
  EXPECT_FALSE(std::filesystem::exists(home.path() / "Library")) << "the lookup creates nothing";
}

TEST(AppDirs, EmptyHomeFallsBackToTheUserDatabase) {
  // An empty HOME counts as no HOME, so the lookup goes to the passwd entry.
  ScopedEnv env("HOME", std::string(""));
  auto dir = app_data_dir("com.vantrel.app");
  ASSERT_TRUE(dir.has_value());  // the test user has a passwd entry
  EXPECT_TRUE(dir->is_absolute());
}

// An empty file reads as "", not as absent; only a missing, unreadable or non-UTF-8 file gives
// nullopt.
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
    // The "missing" case writes nothing, so the read finds no file.
    if (c.content) write_test_file(file, *c.content);
    EXPECT_EQ(read_state_file(file), c.expected) << c.name;
  }
  EXPECT_EQ(read_state_file(dir.path()), std::nullopt) << "a directory is unreadable as text";
}

TEST(StateFiles, TrimmingTakesEveryUnicodeWhiteSpaceAndNothingElse) {
  TempDir dir;
  // Each code point is written once before "fr" and twice after, so both ends and repeats are
  // trimmed.
  const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                            0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                            0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : white) {
    std::string blank;
    utf8_append(blank, c);
    write_test_file(dir.path() / "language", blank + "fr" + blank + blank);
    // The unary plus turns the char32_t into a number, so the failure message prints its hex
    // value.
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
    // A fresh guard on each pass makes file modes refuse access even under root, so unreadable
    // hostile cases stay unreadable.
    testing::ScopedFileModesApply modes;
    EXPECT_EQ(read_state_file(file), std::nullopt) << c.name;
    if (c.kind != testing::HostileKind::kHuge) {
      // Even a 100 MiB bound does not help, which shows the refusal comes from the file's kind,
      // not its size.
      EXPECT_FALSE(read_text_file(file, 100 * 1024 * 1024).ok()) << c.name << " at any bound";
    }
  }

  const auto at_bound = dir.path() / "at_bound";
  // "7" plus kStateFileMaxBytes - 1 spaces is exactly kStateFileMaxBytes bytes and is accepted;
  // one space more is refused.
  write_test_file(at_bound, "7" + std::string(kStateFileMaxBytes - 1, ' '));
  EXPECT_EQ(read_state_file(at_bound), "7");
  const auto over = dir.path() / "over";
  write_test_file(over, "7" + std::string(kStateFileMaxBytes, ' '));
  EXPECT_EQ(read_state_file(over), std::nullopt);
  // With the bound set one byte higher the same file reads, so the limit belongs to
  // read_state_file alone.
  EXPECT_TRUE(read_text_file(over, kStateFileMaxBytes + 1).ok()) << "the caller sets the bound";

  // A link to a regular file is followed.
  fs::create_symlink(at_bound, dir.path() / "link");
  EXPECT_EQ(read_state_file(dir.path() / "link"), "7");
}

TEST(StateFiles, WriteReplacesTheFileAndKeepsItsMode) {
  TempDir dir;
  // A fresh file gets 0666 masked by the umask; with umask 022 that is 0644.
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
  // The inode is kept to show the file was replaced by a rename.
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
  // The folder "nowhere" does not exist, so the target cannot be created.
  fs::create_symlink(dir.path() / "nowhere" / "x", dir.path() / "nowhere_link");
  EXPECT_FALSE(write_file(dir.path() / "nowhere_link", "1").ok());
  EXPECT_TRUE(fs::is_symlink(dir.path() / "nowhere_link"));

  // A link to a FIFO is replaced by the file; the FIFO is not touched.
  const auto fifo_link = dir.path() / "ask_done";
  // make_hostile_file leaves the FIFO at ".ask_done.fifo" beside the link, as checked below.
  testing::make_hostile_file(fifo_link, testing::HostileKind::kLinkToFifo, "");
  ASSERT_TRUE(write_file(fifo_link, "1").ok());
  EXPECT_FALSE(fs::is_symlink(fifo_link));
  EXPECT_EQ(read_state_file(fifo_link), "1");
  EXPECT_TRUE(fs::is_fifo(dir.path() / ".ask_done.fifo"));

  // A directory cannot be replaced: an error, and nothing is left behind.
  fs::create_directory(dir.path() / "dir");
  EXPECT_FALSE(write_file(dir.path() / "dir", "1").ok());
  EXPECT_TRUE(fs::is_directory(dir.path() / "dir"));

  // The full listing shows that no write, failed or not, left a temporary file behind.
  EXPECT_EQ(
      names_in(dir.path()),
      (std::vector<std::string>{".ask_done.fifo", "ask_done", "dangling", "dir", "first_run_done",
                                "language", "made", "nowhere_link", "sweeps", "target"}));
}

// The modes the temporary files of one write had at each step before the rename.
std::vector<mode_t>* temporary_modes = nullptr;

// Step hook callback that needs temporary_modes set. At kRenamed the temporary is gone, so that
// step is skipped. Names are matched as "." + file name + "." ... ".tmp", and lstat keeps a link
// from being followed.
void note_temporary_modes(WriteStep step, const fs::path& file) {
  if (step == WriteStep::kRenamed) return;
  const std::string prefix = "." + file.filename().string() + ".";
  for (const auto& name : names_in(file.parent_path())) {
    struct stat st {};
    if (name.starts_with(prefix) && name.ends_with(".tmp") &&
        ::lstat((file.parent_path() / name).c_str(), &st) == 0) {
      temporary_modes->push_back(st.st_mode & 0777);
    }
  }
}

TEST(StateFiles, TheNewContentIsReadableByNoOneTheFileKeepsOut) {
  // The usual umask, which alone would open a fresh file to every reader; the one
  // before comes back however the test ends.
  struct ScopedUmask {
    // 022 opens a new file to group and others for reading, which is the case under test.
    mode_t before = ::umask(022);
    ~ScopedUmask() { ::umask(before); }
  } usual_umask;
  struct Case {
    const char* name;
    const Writer* writer;
    std::optional<mode_t> kept;  // none: no file yet
    mode_t after;
  };
  const Writer& in_place = kWriters[0];
  const Writer& atomic = kWriters[1];
  // Kept modes stay as they were; a new file ends at 0666 & ~022 = 0644.
  const std::vector<Case> cases = {
      {"the owner's alone", &in_place, 0600, 0600},
      {"the owner's, the group may read", &in_place, 0640, 0640},
      {"others may read", &in_place, 0644, 0644},
      {"a new file", &in_place, std::nullopt, 0644},
      {"a new file, atomic writer", &atomic, std::nullopt, 0644},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto file = dir.path() / "language";
    if (c.kept) {
      write_test_file(file, "fr");
      ASSERT_EQ(::chmod(file.c_str(), *c.kept), 0) << c.name;
    }
    std::vector<mode_t> modes;
    temporary_modes = &modes;
    fs_testing::set_write_step_hook(&note_temporary_modes);
    const bool written = c.writer->write(file, "de").ok();
    // The hook and the global are cleared before any ASSERT can leave the loop, so neither
    // outlives `modes`.
    fs_testing::set_write_step_hook(nullptr);
    temporary_modes = nullptr;
    ASSERT_TRUE(written) << c.name;
    // The hook must see exactly one temporary file at each of the three steps before the rename.
    const char* const steps[] = {"opened", "half written", "written"};
    ASSERT_EQ(modes.size(), std::size(steps)) << c.name;
    for (std::size_t i = 0; i < modes.size(); ++i) {
      // A kept file's replacement is the owner's alone until it is whole, whatever
      // the file's mode lets others do; a new file shows no more than it will.
      if (c.kept) {
        EXPECT_EQ(modes[i], 0600u) << c.name << ", " << steps[i]
                                   << ": the temporary file has mode 0" << std::oct << modes[i];
      } else {
        // Group and other bits on the temporary must be a subset of the final mode: against 0644,
        // 0600 and 0644 pass but 0666 fails, since 066 & ~0644 leaves 022.
        EXPECT_EQ(modes[i] & 077 & ~c.after, 0u)
            << c.name << ", " << steps[i] << ": the temporary file has mode 0" << std::oct
            << modes[i];
      }
    }
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.after) << c.name;
    EXPECT_EQ(read_test_file(file), "de") << c.name;
  }
}

TEST(StateFiles, AFileMadeReadOnlyRefusesTheChoiceAsAWriteInPlaceWould) {
  enum class Setup { kFile, kLinkToFile };
  struct Case {
    const char* name;
    const Writer* writer;
    Setup setup;
    mode_t mode;
    bool modes_apply;  // false: with the right to write any file, as root has
    bool written;
  };
  const Writer& in_place = kWriters[0];
  const Writer& atomic = kWriters[1];
  // The in-place writer refuses when the owner may not write, even if others may (0466); the
  // atomic writer replaces the file whatever its mode.
  const std::vector<Case> cases = {
      {"a read-only file", &in_place, Setup::kFile, 0444, true, false},
      {"a link to a read-only file", &in_place, Setup::kLinkToFile, 0444, true, false},
      {"a file only others may write", &in_place, Setup::kFile, 0466, true, false},
      {"a writable file", &in_place, Setup::kFile, 0644, true, true},
      {"a read-only file, for a writer that may write any", &in_place, Setup::kFile, 0444, false,
       true},
      {"a read-only file, atomic writer", &atomic, Setup::kFile, 0444, true, true},
  };
  const std::string before = "fr-and-longer";
  for (const auto& c : cases) {
    // This case needs real write-any rights, so without root it is skipped.
    if (!c.modes_apply && ::geteuid() != 0) continue;  // only root may write any file
    TempDir dir;
    const auto file = dir.path() / "language";
    fs::path holder = file;  // the regular file behind the name
    if (c.setup == Setup::kFile) {
      write_test_file(file, before);
    } else {
      testing::make_hostile_file(file, testing::HostileKind::kLinkToFile, before);
      // For a link, make_hostile_file puts the regular file at ".language.target".
      holder = dir.path() / ".language.target";
    }
    ASSERT_EQ(::chmod(holder.c_str(), c.mode), 0) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(holder.c_str(), &st), 0);
    const ino_t inode = st.st_ino;
    const std::vector<std::string> names = names_in(dir.path());

    Result<void> written;
    {
      // The guard exists only for cases where modes apply and ends before the checks.
      std::optional<testing::ScopedFileModesApply> as_a_user;
      if (c.modes_apply) as_a_user.emplace();
      written = c.writer->write(file, "de");
    }
    if (c.written) {
      EXPECT_TRUE(written.ok()) << c.name << ": " << written.error();
      EXPECT_EQ(read_test_file(file), "de") << c.name;
      continue;
    }
    EXPECT_FALSE(written.ok()) << c.name;
    // error() is read only on a failed result, so an unexpected success stops here.
    if (written.ok()) continue;
    // The error text is the system's message for EACCES.
    EXPECT_EQ(written.error(), "Permission denied") << c.name;
    EXPECT_EQ(read_test_file(holder), before) << c.name;
    ASSERT_EQ(::stat(holder.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, inode) << c.name;
    EXPECT_EQ(st.st_mode & 0777, c.mode) << c.name;
    EXPECT_EQ(names_in(dir.path()), names) << c.name << ": nothing made or removed";
  }
}

// Set in the forked child just before the write, so the parent's value never matters.
WriteStep kill_at_step = WriteStep::kTemporaryOpened;

void kill_self_at_step(WriteStep step, const fs::path&) {
  // SIGKILL runs no cleanup, so whatever the write had made stays on disk.
  if (step == kill_at_step) ::kill(::getpid(), SIGKILL);
}

TEST(StateFiles, AKillDuringAWriteLeavesTheOldOrTheNewContent) {
  // Only at kRenamed has the new content already been published.
  const struct {
    WriteStep step;
    bool replaced;
  } steps[] = {{WriteStep::kTemporaryOpened, false},
               {WriteStep::kPartWritten, false},
               {WriteStep::kWritten, false},
               {WriteStep::kRenamed, true}};
  for (const auto& writer : kWriters) {
    for (const auto& step : steps) {
      for (std::optional<std::string> old :
           {std::optional<std::string>("de"), std::optional<std::string>()}) {
        const std::string where = std::string(writer.name) + " step " +
                                  std::to_string(static_cast<int>(step.step)) +
                                  (old ? " over a file" : " to a new file");
        TempDir dir;
        const auto file = dir.path() / "language";
        if (old) write_test_file(file, *old);
        // The child's hook kills it at the chosen step; _exit(0) is reached only if the hook never
        // fires, and the parent's check then fails.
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
        // Without an old file the expected value before the rename is nullopt: the name must not
        // exist yet.
        EXPECT_EQ(read_state_file(file), step.replaced ? "fr-long-enough-to-tear" : old) << where;
        // What the kill left behind does not stop the next write, which clears it away
        // once it has lain there long enough.
        for (const auto& name : names_in(dir.path())) backdate(dir.path() / name);
        ASSERT_TRUE(writer.write(file, "it").ok()) << where;
        EXPECT_EQ(read_state_file(file), "it") << where;
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"language"}) << where;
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
  // A missing parent folder is not created, so the write fails.
  EXPECT_FALSE(write_file(dir.path() / "missing" / "x", "1").ok());
}

enum class DiskRefusal { kFileSizeLimit, kFullFileSystem };

// Runs in a death-test child, whose limits and mounts end with it: writes "language"
// over "fr" where the disk takes no more data, and checks that the write fails with
// `error` and leaves the old content and nothing else.
void write_where_the_disk_refuses(DiskRefusal refusal, const Writer& writer, const char* error) {
  TempDir dir;
  fs::path folder = dir.path();
  if (refusal == DiskRefusal::kFullFileSystem) {
    // A user namespace with its own mount namespace lets an unprivileged child mount tmpfs.
    CHILD_CHECK(testing::enter_user_namespace(0, 0, CLONE_NEWNS).ok());
    // Private propagation keeps the tmpfs mount from reaching the parent's mounts.
    CHILD_CHECK(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0);
    folder = dir.path() / "disk";
    CHILD_CHECK(::mkdir(folder.c_str(), 0700) == 0);
    // A 64 KiB tmpfs fills after a few 4096-byte blocks.
    CHILD_CHECK(::mount("none", folder.c_str(), "tmpfs", 0, "size=64k") == 0);
  }
  const auto file = folder / "language";
  // "fr" is written before the disk is made to refuse, so there is old content to keep.
  CHILD_CHECK(write_file(file, "fr").ok());
  if (refusal == DiskRefusal::kFileSizeLimit) {
    // Past the limit a write fails with EFBIG instead of the signal ending the process.
    CHILD_CHECK(::signal(SIGXFSZ, SIG_IGN) != SIG_ERR);
    struct rlimit limit {};
    CHILD_CHECK(::getrlimit(RLIMIT_FSIZE, &limit) == 0);
    // A soft limit of 0 makes any write that grows a file fail.
    limit.rlim_cur = 0;
    CHILD_CHECK(::setrlimit(RLIMIT_FSIZE, &limit) == 0);
  } else {
    const int fd = ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    CHILD_CHECK(fd >= 0);
    const std::string block(4096, 'x');
    // Fills the tmpfs block by block until a write fails.
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    CHILD_CHECK(errno == ENOSPC);
    ::close(fd);
  }
  // Taken after filling, so "filler" is among the expected names.
  const std::vector<std::string> names = names_in(folder);
  // Longer than the page the old content frees, so that a write in place would fail
  // too, after emptying the file.
  const Result<void> written = writer.write(file, std::string(4 * 4096, 'd'));
  CHILD_CHECK(!written.ok());
  CHILD_CHECK(written.error() == error);
  // The bound keeps the check from reading a file the failed write may have grown.
  const Result<std::string> kept = read_regular_file(file, 1024);
  CHILD_CHECK(kept.ok() && *kept == "fr");
  CHILD_CHECK(names_in(folder) == names);
  if (refusal == DiskRefusal::kFullFileSystem) {
    // A lazy unmount frees the tmpfs even if something there is still open.
    CHILD_CHECK(::umount2(folder.c_str(), MNT_DETACH) == 0);
  }
}

TEST(StateFiles, AWriteTheDiskRefusesLeavesTheOldContent) {
  const struct {
    const char* name;
    DiskRefusal refusal;
    const char* error;
  } cases[] = {
      {"past the file-size limit", DiskRefusal::kFileSizeLimit, "File too large"},
      {"on a full file system", DiskRefusal::kFullFileSystem, "No space left on device"},
  };
  for (const auto& writer : kWriters) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(writer.name) + ", " + c.name);
      // Each pair runs in its own child, which exits 0 only once the function has returned.
      EXPECT_EXIT(
          {
            write_where_the_disk_refuses(c.refusal, writer, c.error);
            std::_Exit(0);
          },
          ::testing::ExitedWithCode(0), "");
    }
  }
}

TEST(AppendFile, CreatesThenAppendsAndRefusesWhatIsNotARegularFile) {
  TempDir dir;
  const auto log = dir.path() / "update-error.log";
  ASSERT_TRUE(append_file(log, "one\n").ok());
  ASSERT_TRUE(append_file(log, "two\n").ok());
  EXPECT_EQ(read_test_file(log), "one\ntwo\n");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // append_file creates with 0666 masked by the umask, the same as a fresh write_file.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~current_umask());

  // A FIFO nobody reads would block the writer for good; a link is not followed.
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto link = dir.path() / "link";
  std::filesystem::create_symlink(log, link);
  // The FIFO, the link and the folder are each refused; the unchanged log shows the link was not
  // followed.
  for (const auto& path : {fifo, link, dir.path()}) {
    EXPECT_FALSE(append_file(path, "x\n").ok()) << path;
  }
  EXPECT_EQ(read_test_file(log), "one\ntwo\n");
}

TEST(StateFiles, AtomicReplacementLeavesNoTemporaryFile) {
  TempDir dir;
  auto file = dir.path() / "telemetry-id";
  write_test_file(file, "old");
  ASSERT_TRUE(write_file_atomic(file, "new").ok());
  EXPECT_EQ(read_test_file(file), "new");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"telemetry-id"});

  // A reader racing the writer sees one whole content or the other, never a mix.
  for (auto* writer : {&write_file_atomic, &write_file}) {
    ASSERT_TRUE(writer(file, std::string(4096, 'b')).ok());
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
      while (!stop) {
        auto text = read_state_file(file);
        // A missing file counts as torn, since the name must exist all through a replacement.
        if (!text || (*text != std::string(4096, 'a') && *text != std::string(4096, 'b'))) ++torn;
      }
    });
    // The reader is joined on every path: a failed write ends the loop, not the test.
    int written = 0;
    // Even counts write 'b' and odd counts 'a', so each write changes the content.
    while (written < 300 && writer(file, std::string(4096, written % 2 ? 'a' : 'b')).ok()) {
      ++written;
    }
    stop = true;
    reader.join();
    EXPECT_EQ(written, 300);
    EXPECT_EQ(torn.load(), 0);
  }
}

TEST(StateFiles, WritesPassOverWhateverStandsAtATemporaryName) {
  // Longer than the content written, so a writer that reused a left-over file without
  // emptying it would publish the leftover's tail.
  const std::string planted = "left over by someone else, longer than the content";
  for (const auto& writer : kWriters) {
    // Every writer meets every planted kind at every temporary name it may try.
    for (const auto which : testing::kTemporaryNames) {
      for (const auto& c : testing::planted_temporary_cases()) {
        const std::string where = std::string(writer.name) + ", " + c.name + " at the " +
                                  testing::temporary_name_text(which);
        TempDir dir;
        const auto file = dir.path() / "telemetry-id";
        write_test_file(file, "old");
        const fs::path at = testing::temporary_name_path(file, which);
        testing::make_hostile_file(at, c.kind, planted);
        // run_bounded gives nullopt when the time runs out, which catches a write stuck on
        // something like a FIFO.
        const std::optional<bool> written = testing::run_bounded(
            [file, write = writer.write] {
              testing::ScopedFileModesApply as_a_user;
              return write(file, "new").ok();
            },
            std::chrono::seconds(20));
        ASSERT_TRUE(written) << where << ": the write hangs";
        EXPECT_TRUE(*written) << where;
        // symlink_status checks the name itself, so a link left at the name would fail.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << where;
        // Read with a bound: a write that took in the 50 MB file must not flood the log.
        const auto got = read_regular_file(file, 1024);
        // On a failed read the error text is compared, so it shows up in the message.
        EXPECT_EQ(got ? *got : got.error(), "new") << where;
        // The planted entry is untouched: the writer moved on to another name instead of reusing
        // or removing it.
        EXPECT_TRUE(testing::hostile_file_intact(at, c.kind, planted)) << where;
      }
    }
  }
}

TEST(StateFiles, AWriteRemovesTheStaleTemporaryFilesOfItsFileAlone) {
  const std::string dead = std::to_string(unused_pid());
  const std::string self = std::to_string(::getpid());
  enum class What { kFile, kLink, kDirectory, kFifo };
  struct Case {
    const char* why;
    std::string name;
    What what;
    bool old;
    bool removed;
  };
  // Only an old file or link named exactly ".sweeps.<pid>.<serial>.tmp" is removed, and only when
  // pid is plain decimal, not 0, and names no running process (or is this process with a serial
  // not in use). Pid 1 is taken as running.
  const std::vector<Case> cases = {
      {"a killed write's file", ".sweeps." + dead + ".3.tmp", What::kFile, true, true},
      {"a killed write's link", ".sweeps." + dead + ".4.tmp", What::kLink, true, true},
      {"an earlier process with this id", ".sweeps." + self + ".999999.tmp", What::kFile, true,
       true},
      {"a killed write, just now", ".sweeps." + dead + ".5.tmp", What::kFile, false, false},
      {"a running process's write", ".sweeps.1.6.tmp", What::kFile, true, false},
      {"a directory", ".sweeps." + dead + ".7.tmp", What::kDirectory, true, false},
      {"a FIFO", ".sweeps." + dead + ".8.tmp", What::kFifo, true, false},
      {"another file's", ".language." + dead + ".1.tmp", What::kFile, true, false},
      {"a longer file name's", ".sweeps." + dead + ".1.2.tmp", What::kFile, true, false},
      {"without the dot", "sweeps." + dead + ".1.tmp", What::kFile, true, false},
      {"without a serial", ".sweeps." + dead + ".tmp", What::kFile, true, false},
      {"with more after it", ".sweeps." + dead + ".1.tmp.old", What::kFile, true, false},
      {"a leading zero", ".sweeps.0" + dead + ".1.tmp", What::kFile, true, false},
      {"a signed number", ".sweeps.+" + dead + ".1.tmp", What::kFile, true, false},
      {"process id 0", ".sweeps.0.1.tmp", What::kFile, true, false},
      {"the old fixed name", "sweeps.tmp", What::kFile, true, false},
  };
  for (const auto& writer : kWriters) {
    TempDir dir;
    const auto file = dir.path() / "sweeps";
    write_test_file(file, "1");
    write_test_file(dir.path() / "elsewhere", "kept");
    for (const auto& c : cases) {
      const fs::path at = dir.path() / c.name;
      switch (c.what) {
        case What::kFile:
          write_test_file(at, "9");
          break;
        case What::kLink:
          fs::create_symlink(dir.path() / "elsewhere", at);
          break;
        case What::kDirectory:
          fs::create_directory(at);
          break;
        case What::kFifo:
          ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
          break;
      }
      // Only entries marked old are backdated; "just now" stays too young to count as stale.
      if (c.old) backdate(at);
    }
    ASSERT_TRUE(writer.write(file, "2").ok()) << writer.name;
    EXPECT_EQ(read_test_file(file), "2") << writer.name;
    for (const auto& c : cases) {
      std::error_code ec;
      // symlink_status with an error code reports a dangling link as present and a removed entry
      // as absent without throwing.
      EXPECT_EQ(fs::exists(fs::symlink_status(dir.path() / c.name, ec)), !c.removed)
          << writer.name << ": " << c.why;
    }
    // The removed link's target is kept.
    EXPECT_EQ(read_test_file(dir.path() / "elsewhere"), "kept") << "a link is not followed";
  }
}

// Shared with write_again_from_inside through nested_write; entered stops the inner write's own
// hook call from nesting again.
struct NestedWrite {
  const Writer* writer = nullptr;
  fs::path file;
  bool entered = false;
  std::optional<bool> written;
};
NestedWrite* nested_write = nullptr;

// While the outer write holds its temporary file open, makes it look stale and writes
// the same file again.
void write_again_from_inside(WriteStep step, const fs::path& file) {
  // Only the outer write's first kTemporaryOpened starts a nested write.
  if (step != WriteStep::kTemporaryOpened || nested_write->entered) return;
  nested_write->entered = true;
  for (const auto& name : names_in(file.parent_path())) {
    // Backdating the outer temporary leaves only its being in use to protect it from the inner
    // write's cleanup.
    if (name.starts_with("." + file.filename().string() + ".")) backdate(file.parent_path() / name);
  }
  nested_write->written = nested_write->writer->write(file, "inner").ok();
}

TEST(StateFiles, CleaningUpNeverTakesTheTemporaryFileOfAWriteInProgress) {
  for (const auto& writer : kWriters) {
    TempDir dir;
    NestedWrite nested;
    nested.writer = &writer;
    nested.file = dir.path() / "sweeps";
    nested_write = &nested;
    fs_testing::set_write_step_hook(&write_again_from_inside);
    const bool outer = writer.write(nested.file, "outer").ok();
    fs_testing::set_write_step_hook(nullptr);
    nested_write = nullptr;
    EXPECT_EQ(nested.written, true) << writer.name;
    EXPECT_TRUE(outer) << writer.name;
    // The outer write renames last, so its content wins.
    EXPECT_EQ(read_test_file(nested.file), "outer") << writer.name;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"sweeps"}) << writer.name;
  }
}

TEST(StateFiles, OverlappingWritesOfOneFileAllSucceedAndLeaveNothingBehind) {
  // Sweeps overlap and each writes the counter: every write finds a temporary name of
  // its own and no write's cleaning up takes another's file. The contents differ in
  // length, so a file that two writes tore between them passes for none of them.
  const std::vector<std::string> contents = {"1", "22222", std::string(300, '3'),
                                             std::string(5000, '4')};
  auto whole = [&](const std::optional<std::string>& text) {
    // A missing file also counts as torn.
    return text && std::find(contents.begin(), contents.end(), *text) != contents.end();
  };
  for (const auto& writer : kWriters) {
    TempDir dir;
    const auto file = dir.path() / "sweeps";
    ASSERT_TRUE(writer.write(file, contents[0]).ok()) << writer.name;
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
      while (!stop) {
        if (!whole(read_state_file(file))) ++torn;
      }
    });
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < contents.size(); ++t) {
      // t is copied so that each thread writes its own content.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          if (!writer.write(file, contents[t]).ok()) ++failed;
        }
      });
    }
    // All writers finish before the reader is stopped.
    for (auto& thread : threads) thread.join();
    stop = true;
    reader.join();
    EXPECT_EQ(failed.load(), 0) << writer.name;
    EXPECT_EQ(torn.load(), 0) << writer.name;
    EXPECT_TRUE(whole(read_state_file(file))) << writer.name;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"sweeps"}) << writer.name;
  }
}

TEST(StateFiles, AReadOnlyFolderKeepsChoicesWrittenInPlaceAndAtomicFilesWhole) {
  enum class Setup { kFile, kReadOnlyFile, kNoFile, kFifo, kLinkToFile, kLinkToFifo };
  struct Case {
    const char* name;
    const Writer* writer;
    Setup setup;
    bool written;
  };
  const Writer& in_place = kWriters[0];
  const Writer& atomic = kWriters[1];
  const std::vector<Case> cases = {
      {"a writable file", &in_place, Setup::kFile, true},
      {"a read-only file", &in_place, Setup::kReadOnlyFile, false},
      {"no file", &in_place, Setup::kNoFile, false},
      {"a FIFO", &in_place, Setup::kFifo, false},
      {"a link to a writable file", &in_place, Setup::kLinkToFile, true},
      {"a link to a FIFO", &in_place, Setup::kLinkToFifo, false},
      {"a writable file, atomic writer", &atomic, Setup::kFile, false},
  };
  const std::string before = "fr-and-longer";
  for (const auto& c : cases) {
    TempDir dir;
    const auto folder = dir.path() / "data";
    const auto file = folder / "language";
    fs::path holder = file;  // the regular file behind the name, if any
    fs::create_directory(folder);
    switch (c.setup) {
      case Setup::kFile:
        write_test_file(file, before);
        ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
        break;
      case Setup::kReadOnlyFile:
        write_test_file(file, before);
        ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
        break;
      case Setup::kNoFile:
        break;
      case Setup::kFifo:
        testing::make_hostile_file(file, testing::HostileKind::kFifo, before);
        break;
      case Setup::kLinkToFile:
        testing::make_hostile_file(file, testing::HostileKind::kLinkToFile, before);
        holder = folder / ".language.target";
        break;
      case Setup::kLinkToFifo:
        testing::make_hostile_file(file, testing::HostileKind::kLinkToFifo, before);
        break;
    }
    struct stat st {};
    // stat follows links, so only a regular file, directly or through a link, counts; with no file
    // st stays zeroed and is not used.
    const bool regular = ::stat(holder.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    const ino_t inode = st.st_ino;
    const mode_t mode = st.st_mode & 0777;
    const std::vector<std::string> names = names_in(folder);
    // Mode 0555 allows no new entries, so no temporary file can be made; only an existing writable
    // regular file can be written, in place.
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);

    // Bounded, since opening a FIFO for writing could block.
    const std::optional<bool> written = testing::run_bounded(
        [file, write = c.writer->write] {
          testing::ScopedFileModesApply as_a_user;
          return write(file, "de").ok();
        },
        std::chrono::seconds(20));
    ASSERT_TRUE(written) << c.name << ": the write hangs";
    EXPECT_EQ(*written, c.written) << c.name;
    EXPECT_EQ(names_in(folder), names) << c.name << ": nothing made or removed";
    // With nothing regular behind the name there is no content, inode or mode to compare.
    if (!regular) continue;
    EXPECT_EQ(read_test_file(holder), c.written ? "de" : before) << c.name;
    ASSERT_EQ(::stat(holder.c_str(), &st), 0);
    // The same inode shows a successful write happened in place.
    EXPECT_EQ(st.st_ino, inode) << c.name;
    EXPECT_EQ(st.st_mode & 0777, mode) << c.name;
  }
}

TEST(Dirs, CreateDirAllMakesEveryParent) {
  TempDir dir;
  auto deep = dir.path() / "a/b/c";
  ASSERT_TRUE(create_dir_all(deep).ok());
  // A folder that already exists counts as success.
  ASSERT_TRUE(create_dir_all(deep).ok()) << "an existing directory is a success";
  write_test_file(dir.path() / "file", "x");
  EXPECT_FALSE(create_dir_all(dir.path() / "file").ok());
  // A path under a regular file cannot be created.
  EXPECT_FALSE(create_dir_all(dir.path() / "file" / "sub").ok());
  EXPECT_TRUE(path_exists(deep));
  EXPECT_FALSE(path_exists(dir.path() / "nope"));
}

}  // namespace
}  // namespace vantrel
