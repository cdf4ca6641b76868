// Unpacking update archives and swapping the bundle, without the network.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "app/update/update_errors.h"
#include "platform/fd.h"
#include "platform/fs.h"
#include "platform/linux/bundle_install.h"
#include "platform/linux/bundle_install_testing.h"
#include "platform/process.h"
#include "tests/integration/updater/test_archive.h"
#include "tests/support/hostile_files.h"
#include "tests/support/temp_dir.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::make_tar_gz;
using testing::tar_dir;
using testing::tar_file;
using testing::tar_symlink;
using testing::TarEntry;
using testing::TempDir;
using testing::tree_of;
using testing::write_test_file;

// An exchange that the file system refuses with `err`, as some do.
SwapOps exchange_refused(int err) {
  // Starts from a default SwapOps, so rename and flush keep whatever that gives, and replaces only
  // the exchange: it returns `err` for any pair of paths and moves neither.
  SwapOps ops;
  ops.exchange = [err](const fs::path&, const fs::path&) { return err; };
  return ops;
}

// A folder holding an installed bundle whose executable prints "old".
class UpdaterInstall : public ::testing::Test {
 protected:
  // Each test begins with an old bundle whose executable prints "old". Its tree is recorded here
  // so that expect_old_bundle_whole can later compare the whole folder, not just the program's
  // output.
  void SetUp() override {
    testing::write_bundle(bundle_, "old");
    old_tree_ = tree_of(bundle_);
  }

  // Names in the bundle's folder: a swap leaves nothing but the bundle there.
  std::set<std::string> beside() const { return testing::names_beside(bundle_); }

  // Runs the bundle's executable with no arguments and returns what it wrote to stdout, whatever
  // its exit code. When the command cannot be run, the returned text says so, so an EXPECT_EQ
  // against "old\n" fails with a readable reason instead of an empty string.
  std::string run_bundle() const {
    auto out = command_output((bundle_ / "Contents/MacOS/vantrel").string(), {});
    return out.ok() ? out->out : "cannot run: " + out.error();
  }

  // A bundle counts as whole only when its tree matches the one recorded in SetUp and its
  // executable still runs. The tree check catches an added or changed file; the run catches a
  // program that exists but cannot start.
  void expect_old_bundle_whole() const {
    testing::expect_bundle_as_it_was(bundle_, old_tree_);
    EXPECT_EQ(run_bundle(), "old\n");
  }

  // dir_ must be declared before bundle_: members are initialised in declaration order, and
  // bundle_'s initialiser calls dir_.path().
  TempDir dir_;
  fs::path bundle_ = dir_.path() / "Applications" / "Vantrel.app";
  // Filled in SetUp from the freshly written old bundle; tests that rewrite the bundle write it
  // with the same "old" content, so this tree still applies to them.
  std::map<std::string, std::string> old_tree_;
};

TEST_F(UpdaterInstall, TheBundleHoldsExactlyTheArchiveAndNothingIsLeftBeside) {
  // The umask is tightened to 077 only around the install. It is restored before the ASSERT,
  // because a failing ASSERT returns at once and would leave 077 in force for every later test in
  // the process.
  const auto entries = testing::good_bundle_entries();
  // The archive's modes count, not the umask of the moment.
  mode_t old_umask = ::umask(077);
  auto error = install_bundle_archive(make_tar_gz(entries), bundle_, "vantrel");
  ::umask(old_umask);
  ASSERT_FALSE(error) << error->debug();

  // tree_of(entries, prefix) builds the expected tree from the archive entries under the top
  // folder. Equality means no file of the old bundle survived beside the new ones, and the
  // archive's modes were kept despite the umask.
  EXPECT_EQ(tree_of(bundle_), tree_of(entries, "Vantrel.app"));
  EXPECT_FALSE(fs::exists(bundle_ / "Contents/Resources/old-only.txt"));
  EXPECT_EQ(run_bundle(), "new\n");
  // Only the bundle remains in its folder: the staging folder and the moved-aside old bundle were
  // both removed.
  EXPECT_EQ(beside(), std::set<std::string>{"Vantrel.app"});
}

TEST_F(UpdaterInstall, ArchivesMadeByTarInstall) {
  // A release folder as the build lays it out, with a name longer than a ustar
  // header holds.
  TempDir release;
  // The release folder holds both the source bundle and, later, the archive. tar is given only the
  // top folder, so the archive never includes itself.
  const fs::path source = release.path() / "Vantrel.app";
  // With the top folder the member name is "Vantrel.app/" (12) + "Contents/Resources/" (19) + 120
  // + ".txt" (4) = 155 characters, so tar must use an extended form of header and the installer
  // must read it.
  const std::string long_name = "Contents/Resources/" + std::string(120, 'n') + ".txt";
  testing::write_bundle(source, "new");
  write_test_file(source / long_name, "long");
  // A relative link that stays inside the bundle is allowed and must arrive as a link, since
  // tree_of of the source records it as one.
  fs::create_symlink("../MacOS/vantrel", source / "Contents/Resources/current");
  const auto expected = tree_of(source);

  // The second form makes tar store every member with a leading "./", so the installer must accept
  // both spellings of the top folder. The second pass installs over the bundle the first pass
  // installed.
  for (const char* top : {"Vantrel.app", "./Vantrel.app"}) {
    const fs::path archive = release.path() / "release.tar.gz";
    auto made = command_output("/usr/bin/tar",
                               {"-C", release.path().string(), "-czf", archive.string(), top});
    // ok() only says the command could be run; the exit code shows that tar itself succeeded.
    ASSERT_TRUE(made.ok() && made->exit_code == 0) << top;
    auto error = install_bundle_archive(testing::read_test_file(archive), bundle_, "vantrel");
    ASSERT_FALSE(error) << top << ": " << error->debug();
    EXPECT_EQ(tree_of(bundle_), expected) << top;
    EXPECT_EQ(run_bundle(), "new\n");
    // Removed so that the next pass writes a fresh archive under the same name.
    fs::remove(archive);
  }
}

TEST_F(UpdaterInstall, ARenamedBundleIsReplacedWhereItIs) {
  // The install is aimed at the renamed path while the archive's top folder keeps its usual name.
  // The new bundle must land at the path given, and beside() (which lists bundle_'s parent, the
  // same folder) must show only that name.
  const fs::path renamed = bundle_.parent_path() / "My Vantrel.app";
  fs::rename(bundle_, renamed);
  auto error =
      install_bundle_archive(make_tar_gz(testing::good_bundle_entries()), renamed, "vantrel");
  ASSERT_FALSE(error) << error->debug();
  EXPECT_TRUE(fs::exists(renamed / "Contents/Resources/new-only.txt"));
  EXPECT_EQ(beside(), std::set<std::string>{"My Vantrel.app"});
}

// One archive that the installer must refuse. `entries` are appended to a complete bundle, so that
// only they can be the reason for the refusal; with `alone` set, they are the whole archive.
struct UnsafeCase {
  const char* name;
  std::vector<TarEntry> entries;  // after a good bundle, unless `alone`
  const char* text;               // part of the error text
  bool alone = false;
  // Default limits unless a case overrides them. The cases read the fields in order as total
  // unpacked bytes, entry count, then depth in names.
  UnpackLimits limits = {};
};

// gtest prints a parameter through PrintTo. Printing only the name keeps failure output short
// instead of dumping every entry's bytes.
void PrintTo(const UnsafeCase& c, std::ostream* os) { *os << c.name; }

// The fixture's old bundle and helpers, with each test run once per UnsafeCase.
class UpdaterUnsafeArchive : public UpdaterInstall,
                             public ::testing::WithParamInterface<UnsafeCase> {};

TEST_P(UpdaterUnsafeArchive, IsRefusedAndTheOldBundleStays) {
  const UnsafeCase& c = GetParam();
  std::vector<TarEntry> entries;
  // Without `alone` the good bundle comes first, so the unsafe entries follow valid ones and the
  // refusal must come after part of the archive was already read.
  if (!c.alone) entries = testing::good_bundle_entries();
  for (TarEntry e : c.entries) {
    // Escapes aim at a folder of the test's own.
    if (e.path.rfind("/ESCAPED", 0) == 0) e.path = (dir_.path() / "escaped").string();
    entries.push_back(e);
  }
  // Each case's limits are passed on; most use the defaults.
  auto error = install_bundle_archive(make_tar_gz(entries), bundle_, "vantrel", c.limits);
  ASSERT_TRUE(error.has_value());
  // "Archive" separates a refused archive from failures of the install itself, which the other
  // tests expect as "Install".
  EXPECT_EQ(error->type, "Archive") << error->text;
  EXPECT_NE(error->text.find(c.text), std::string::npos) << error->text;
  // Escapes are looked for in two places: the temp root, where rewritten absolute paths point, and
  // the bundle's folder, where a "../" climbing out of the staging folder would land.
  EXPECT_FALSE(fs::exists(dir_.path() / "escaped"));
  EXPECT_FALSE(fs::exists(dir_.path() / "Applications" / "escaped"));
  expect_old_bundle_whole();
}

using K = TarEntry::Kind;
// For the limit cases the numbers work out as follows. unpacks_too_large adds 4096 bytes against a
// 4000-byte limit. files_together_too_large adds 3 × 1500 = 4500 bytes, although each 1500-byte
// file is under 4000 on its own. too_many_entries adds nothing, so the good bundle alone exceeds 3
// entries. too_deep counts Vantrel.app, Contents, Resources, a, b, c, d = 7 names against 6. The
// last argument names each instance after its case so a failure shows which one failed.
INSTANTIATE_TEST_SUITE_P(
    Entries, UpdaterUnsafeArchive,
    ::testing::Values(
        UnsafeCase{"dot_dot", {tar_file("Vantrel.app/../escaped", "x")}, "\"..\" in archive path"},
        UnsafeCase{"dot_dot_first", {tar_file("../escaped", "x")}, "\"..\" in archive path"},
        UnsafeCase{"absolute", {tar_file("/ESCAPED", "x")}, "absolute path"},
        UnsafeCase{"link_out",
                   {tar_symlink("Vantrel.app/Contents/out", "../../escaped")},
                   "link leaves the bundle"},
        UnsafeCase{"link_absolute",
                   {tar_symlink("Vantrel.app/Contents/etc", "/etc")},
                   "link leaves the bundle"},
        // "up" alone stays inside; through it, "l" would land beside the bundle.
        UnsafeCase{"link_climbs_after_a_name",
                   {tar_symlink("Vantrel.app/Contents/MacOS/up", "../.."),
                    tar_symlink("Vantrel.app/Contents/MacOS/l", "up/../../escaped")},
                   "link leaves the bundle"},
        // Each link alone stays inside; written through the first, the second would
        // climb out of the staging folder.
        UnsafeCase{"link_chain",
                   {tar_symlink("Vantrel.app/Contents/here", "."),
                    tar_symlink("Vantrel.app/Contents/here/here/here/l", "../../../../escaped")},
                   "goes through a link"},
        UnsafeCase{"file_through_link",
                   {tar_symlink("Vantrel.app/Contents/up", "../.."),
                    tar_file("Vantrel.app/Contents/up/escaped", "x")},
                   "link leaves the bundle"},
        UnsafeCase{
            "file_under_a_file",
            {tar_file("Vantrel.app/Contents/f", "x"), tar_file("Vantrel.app/Contents/f/g", "y")},
            "goes through a link or a file"},
        UnsafeCase{"hard_link",
                   {TarEntry{"Vantrel.app/Contents/h", K::Hardlink, "/etc/passwd", 0644}},
                   "hard link"},
        UnsafeCase{"device",
                   {TarEntry{"Vantrel.app/Contents/null", K::CharDevice, "", 0644}},
                   "special file"},
        UnsafeCase{
            "fifo", {TarEntry{"Vantrel.app/Contents/pipe", K::Fifo, "", 0644}}, "special file"},
        UnsafeCase{"outside_the_bundle", {tar_file("Other.app/x", "x")}, "outside Vantrel.app/"},
        UnsafeCase{"duplicate_file",
                   {tar_file("Vantrel.app/Contents/Info.plist", "again")},
                   "duplicate archive entry"},
        UnsafeCase{"folder_over_a_file",
                   {tar_dir("Vantrel.app/Contents/Info.plist")},
                   "replaces a file or link"},
        UnsafeCase{"top_is_a_file", {tar_file("Vantrel.app", "x")}, "is not a folder", true},
        UnsafeCase{"empty", {}, "holds no Vantrel.app/", true},
        // The good bundle unpacks to about 200 bytes.
        UnsafeCase{"unpacks_too_large",
                   {tar_file("Vantrel.app/Contents/big", std::string(4096, 'x'))},
                   "unpacks to more than 4000 bytes",
                   false,
                   UnpackLimits{4000, 100}},
        // Each file fits on its own; together they do not.
        UnsafeCase{"files_together_too_large",
                   {tar_file("Vantrel.app/Contents/a", std::string(1500, 'a')),
                    tar_file("Vantrel.app/Contents/b", std::string(1500, 'b')),
                    tar_file("Vantrel.app/Contents/c", std::string(1500, 'c'))},
                   "unpacks to more than 4000 bytes",
                   false,
                   UnpackLimits{4000, 100}},
        UnsafeCase{"too_many_entries", {}, "more than 3 entries", false, UnpackLimits{1 << 20, 3}},
        UnsafeCase{"too_deep",
                   {tar_file("Vantrel.app/Contents/Resources/a/b/c/d", "deep")},
                   "more than 6 names deep",
                   false,
                   UnpackLimits{1 << 20, 100, 6}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Three damaged inputs are tried: text that is not gzip, a valid archive cut at half its length,
// and an empty input. Each must be refused as an archive error and leave the old bundle runnable.
TEST_F(UpdaterInstall, ADamagedArchiveIsRefused) {
  std::string archive = make_tar_gz(testing::good_bundle_entries());
  for (const std::string& damaged : {std::string("not an archive at all"),
                                     archive.substr(0, archive.size() / 2), std::string()}) {
    auto error = install_bundle_archive(damaged, bundle_, "vantrel");
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->type, "Archive") << error->text;
    expect_old_bundle_whole();
  }
}

// Where the file system cannot exchange, the swap's renames in order: old bundle
// aside, new bundle in, (on failure) old back.
struct SwapCase {
  const char* name;
  // Call numbers start at 1 because the counter in the rename hook is incremented before it is
  // tested.
  std::set<int> failing;  // which renames fail, counted from 1
};

// Prints only the case name, for the same reason as the PrintTo of UnsafeCase.
void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.name; }

// The same fixture, run once per SwapCase.
class UpdaterSwapFailure : public UpdaterInstall, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(UpdaterSwapFailure, LeavesTheOldBundleRunnable) {
  int calls = 0;
  // EINVAL from the exchange makes the install fall back to renames, as the fallback test below
  // shows, so the rename hook actually runs.
  SwapOps ops = exchange_refused(EINVAL);
  // Every rename the install makes comes through here. Those whose call number is in `failing`
  // return an error and move nothing; the rest are done with fs::rename, which throws rather than
  // returning on a real failure.
  ops.rename = [&](const fs::path& from, const fs::path& to) -> Result<void> {
    // With {1} the old bundle never moves. With {2} the new bundle fails to move in and call 3
    // puts the old one back. In both cases the old bundle ends at its own path.
    if (GetParam().failing.count(++calls) != 0) return Error{"injected: No space left on device"};
    fs::rename(from, to);
    return ok_result();
  };
  auto error = install_bundle_archive(make_tar_gz(testing::good_bundle_entries()), bundle_,
                                      "vantrel", {}, ops);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->type, "Install");
  // The injected text must reach the error, so the user sees the file system's reason.
  EXPECT_NE(error->text.find("injected"), std::string::npos) << error->text;
  expect_old_bundle_whole();
}

INSTANTIATE_TEST_SUITE_P(Renames, UpdaterSwapFailure,
                         ::testing::Values(SwapCase{"moving_the_old_aside", {1}},
                                           SwapCase{"moving_the_new_in", {2}}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Every rename from the second on fails. The old bundle moves aside, the new one cannot come in,
// and the old one cannot come back, which leaves nothing at the bundle's path.
TEST_F(UpdaterInstall, WhenTheOldBundleCannotComeBackItIsKeptAndNamed) {
  int calls = 0;
  SwapOps ops = exchange_refused(EINVAL);
  ops.rename = [&](const fs::path& from, const fs::path& to) -> Result<void> {
    if (++calls >= 2) return Error{"injected"};
    fs::rename(from, to);
    return ok_result();
  };
  auto error = install_bundle_archive(make_tar_gz(testing::good_bundle_entries()), bundle_,
                                      "vantrel", {}, ops);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->type, "Install");
  // The failed restore leaves the bundle's path empty, which is why the old bundle's location must
  // be named in the error.
  EXPECT_FALSE(fs::exists(bundle_));
  // The only copy of the old bundle survives, at the place the text names.
  std::vector<fs::path> kept;
  // With the bundle gone, the only entry left in its folder must be the staging folder, which now
  // holds the old bundle.
  for (const auto& e : fs::directory_iterator(bundle_.parent_path())) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  const fs::path aside = kept[0] / "previous.app";
  EXPECT_EQ(tree_of(aside), old_tree_);
  // The error text must contain the full path of the kept copy so it can be found and moved back
  // by hand.
  EXPECT_NE(error->text.find(aside.string()), std::string::npos) << error->text;
}

// The exchange by its answer: done, refused by a file system that cannot exchange
// (then the two renames do it), or failed for another reason (then nothing moves).
TEST_F(UpdaterInstall, TheExchangeFallsBackToRenamesOnlyWhereItIsUnsupported) {
  // One reply the exchange can give, and what the install must then do.
  struct Case {
    int err;  // 0: the real exchange
    bool installs;
    bool renames;
  };
  // EINVAL, ENOSYS and EOPNOTSUPP mean the file system cannot exchange, so renames must finish the
  // install. EXDEV, EACCES and EBUSY are other failures: nothing may move and the error must carry
  // the reason.
  const Case cases[] = {
      {0, true, false},         {EINVAL, true, true},  {ENOSYS, true, true},
      {EOPNOTSUPP, true, true}, {EXDEV, false, false}, {EACCES, false, false},
      {EBUSY, false, false},
  };
  const auto entries = testing::good_bundle_entries();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err == 0 ? std::string("real exchange") : std::strerror(c.err));
    // Each case starts from a fresh old bundle, since a successful case has just replaced it with
    // the new one.
    fs::remove_all(bundle_);
    testing::write_bundle(bundle_, "old");
    SwapOps ops = c.err == 0 ? SwapOps{} : exchange_refused(c.err);
    int renames = 0;
    // The real rename, counted. For the real exchange (err 0) the expectation of no renames
    // requires that a successful exchange uses ops.rename nowhere else in the install.
    ops.rename = [&](const fs::path& from, const fs::path& to) {
      ++renames;
      return rename_file(from, to);
    };
    auto error = install_bundle_archive(make_tar_gz(entries), bundle_, "vantrel", {}, ops);
    EXPECT_EQ(renames != 0, c.renames);
    if (c.installs) {
      ASSERT_FALSE(error) << error->debug();
      EXPECT_EQ(tree_of(bundle_), tree_of(entries, "Vantrel.app"));
      EXPECT_EQ(beside(), std::set<std::string>{"Vantrel.app"});
    } else {
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->type, "Install");
      // strerror(err) in the text shows that the exchange's own reason was passed on, not replaced
      // by a generic message.
      EXPECT_NE(error->text.find(std::strerror(c.err)), std::string::npos) << error->text;
      expect_old_bundle_whole();
    }
  }
}

TEST_F(UpdaterInstall, ABundleThatIsNotAFolderIsNotTouched) {
  // The target path does not exist, so the install must fail as an install error before touching
  // anything. The fixture's real bundle beside it must come through unchanged.
  const fs::path missing = dir_.path() / "Applications" / "Missing.app";
  auto error =
      install_bundle_archive(make_tar_gz(testing::good_bundle_entries()), missing, "vantrel");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->type, "Install");
  expect_old_bundle_whole();
}

TEST_F(UpdaterInstall, NobodyButTheOwnerMayWriteWhatIsInstalled) {
  struct Case {
    TarEntry entry;
    // A prefix of the tree_of line. For files the trailing space ends the mode, so "f 50 " cannot
    // also match a longer mode such as 500.
    const char* installed;  // as tree_of shows it
  };
  // Each file case equals its archive mode masked with 0755: 0666 gives 644, 04775 gives 755, and
  // 0070 gives 050. Setuid, setgid and every write bit for group and others are dropped. Folders
  // come out 755 in every case, even 0555.
  const Case cases[] = {
      {tar_dir("Vantrel.app/Contents/MacOS/", 0777), "d 755"},
      {tar_file("Vantrel.app/Contents/MacOS/vantrel", "#!/bin/sh\necho new\n", 0777), "f 755 "},
      {tar_dir("Vantrel.app/Contents/Shared/", 02775), "d 755"},
      {tar_dir("Vantrel.app/Contents/Locked/", 0555), "d 755"},
      {tar_file("Vantrel.app/Contents/Shared/data", "d", 0666), "f 644 "},
      {tar_file("Vantrel.app/Contents/Shared/setuid", "s", 04775), "f 755 "},
      {tar_file("Vantrel.app/Contents/Shared/group", "g", 0070), "f 50 "},
  };
  // The good bundle's own MacOS folder and executable are left out because the cases supply both.
  // Keeping them would add duplicate entries, which the installer refuses.
  std::vector<TarEntry> entries;
  for (const TarEntry& e : testing::good_bundle_entries()) {
    if (e.path != "Vantrel.app/Contents/MacOS/" && e.path != "Vantrel.app/Contents/MacOS/vantrel") {
      entries.push_back(e);
    }
  }
  // The case entries follow the rest of the bundle in the archive.
  for (const Case& c : cases) entries.push_back(c.entry);
  auto error = install_bundle_archive(make_tar_gz(entries), bundle_, "vantrel");
  ASSERT_FALSE(error) << error->debug();
  const auto tree = tree_of(bundle_);
  for (const Case& c : cases) {
    std::string rel = fs::path(c.entry.path).lexically_relative("Vantrel.app").string();
    // A folder entry such as "Contents/MacOS/" keeps its trailing slash through
    // lexically_relative, and tree_of's keys are compared without it.
    if (rel.back() == '/') rel.pop_back();
    ASSERT_EQ(tree.count(rel), 1u) << rel;
    EXPECT_EQ(tree.at(rel).substr(0, std::strlen(c.installed)), c.installed) << rel;
  }
}

// A new bundle that lacks one of the programs the utility runs, or whose Info.plist
// names none that it holds.
struct IncompleteCase {
  // One way to make the good bundle unusable: `change` edits its entry list, and the refusal's
  // text and category are checked.
  const char* name;
  std::function<void(std::vector<TarEntry>&)> change;
  std::string text;      // part of the error text
  // The category that classify_update_error gives the refusal's text, checked so that a change to
  // either wording or classifier shows up here.
  const char* category;  // how the update checks count it
};

// Prints only the case name.
void PrintTo(const IncompleteCase& c, std::ostream* os) { *os << c.name; }

// Removes every entry whose path is exactly `path`. A folder given without its trailing slash
// would match nothing.
std::function<void(std::vector<TarEntry>&)> without(std::string path) {
  return [path](std::vector<TarEntry>& entries) {
    std::erase_if(entries, [&](const TarEntry& e) { return e.path == path; });
  };
}

// Replaces each entry with exactly `path` by `by`, keeping its place in the archive. `by` may
// carry another path, such as the same name with a trailing slash to make it a folder.
std::function<void(std::vector<TarEntry>&)> replaced(std::string path, TarEntry by) {
  return [path, by](std::vector<TarEntry>& entries) {
    for (TarEntry& e : entries) {
      if (e.path == path) e = by;
    }
  };
}

// The entries under the folder `from` moved under `to`, and at `from` a link to `to`
// (`target`, relative to the link), so every program is still found through it.
std::function<void(std::vector<TarEntry>&)> behind_a_link(std::string from, std::string to,
                                                          std::string target) {
  // Moves the subtree and adds the link last. For example, with from =
  // "Vantrel.app/Contents/MacOS" and to = "Vantrel.app/Contents/Programs",
  // "Vantrel.app/Contents/MacOS/vantrel" becomes "Vantrel.app/Contents/Programs/vantrel". The
  // folder entry "…/MacOS/" moves too, because it starts with from + "/".
  return [from, to, target](std::vector<TarEntry>& entries) {
    for (TarEntry& e : entries) {
      // substr(from.size()) keeps the "/" that follows `from`, so `to` needs no separator of its
      // own.
      if (e.path.starts_with(from + "/")) e.path = to + e.path.substr(from.size());
    }
    entries.push_back(tar_symlink(from, target));
  };
}

// The start of the running executable's ELF header, with `change` made to it: a
// program header for the machine the tests run on, or, changed, for another.
std::string elf_header_of_this_program(const std::function<void(std::string&)>& change) {
  // /proc/self/exe is the running test binary, so the header is a genuine one for the machine the
  // tests run on.
  std::ifstream in("/proc/self/exe", std::ios::binary);
  // 64 bytes is the size of a 64-bit ELF header, which covers every field the cases change.
  std::string header(64, '\0');
  in.read(header.data(), static_cast<std::streamsize>(header.size()));
  EXPECT_EQ(in.gcount(), 64);
  // The change is made after reading, so each case edits its own copy of the header.
  change(header);
  return header;
}

// Offsets in an ELF header: the word size, the file's type, the machine (both little-
// endian where the tests run; x86-64 and arm64 alike).
constexpr std::size_t kElfClass = 4;
// e_ident takes the first 16 bytes, so the two-byte type follows at 16 and the two-byte machine at
// 18.
constexpr std::size_t kElfType = 16;
constexpr std::size_t kElfMachine = 18;

// Replaces only the opener's content, keeping its kind and mode from the good bundle. Each case
// therefore varies what the file holds and nothing else.
std::function<void(std::vector<TarEntry>&)> opener_holding(std::string content) {
  return [content](std::vector<TarEntry>& entries) {
    for (TarEntry& e : entries) {
      if (e.path == "Vantrel.app/Contents/MacOS/vantrel-open") e.data = content;
    }
  };
}

// The opener as the start of an ELF program: this one's, with `change` made to it.
std::function<void(std::vector<TarEntry>&)> elf_opener(std::function<void(std::string&)> change) {
  // The header is read when the change runs, during the test, and not when the cases are listed.
  return [change](std::vector<TarEntry>& entries) {
    opener_holding(elf_header_of_this_program(change))(entries);
  };
}

// The same fixture, run once per IncompleteCase.
class UpdaterIncompleteBundle : public UpdaterInstall,
                                public ::testing::WithParamInterface<IncompleteCase> {};

TEST_P(UpdaterIncompleteBundle, IsRefusedWithWhatIsMissingAndTheOldBundleStays) {
  const IncompleteCase& c = GetParam();
  auto entries = testing::good_bundle_entries();
  // The change works on this test's own copy of the good bundle's entries.
  c.change(entries);
  auto error = install_bundle_archive(make_tar_gz(entries), bundle_, "vantrel");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->type, "Archive") << error->text;
  EXPECT_NE(error->text.find(c.text), std::string::npos) << error->text;
  EXPECT_EQ(classify_update_error(error->text), c.category) << error->text;
  // A refusal must stay on one line. Names that hold a line feed or carriage return therefore
  // appear escaped, such as \x0a and \x0d in the cases below.
  EXPECT_EQ(error->text.find('\n'), std::string::npos) << error->text;
  // The classifier reads words in the text: none may come from the user's folders.
  EXPECT_EQ(error->text.find(bundle_.parent_path().string()), std::string::npos) << error->text;
  expect_old_bundle_whole();
}

constexpr const char* kMacOS = "Vantrel.app/Contents/MacOS/";
constexpr const char* kPlist = "Vantrel.app/Contents/Info.plist";
// Three of the four paths the cases remove or replace, built from the MacOS folder's path so they
// stay consistent with it.
const std::string kOpen = std::string(kMacOS) + "vantrel-open";
const std::string kFetch = std::string(kMacOS) + "vantrel-fetch";
const std::string kExe = std::string(kMacOS) + "vantrel";
// Added to the executable's name when it was found through Info.plist, as the expected texts show.
constexpr const char* kPlistExe = " (the CFBundleExecutable of Contents/Info.plist)";

// Each case expects four things: that the refusal names the entry, its reason, the category the
// update checks give it, and that the old bundle stays. The ELF cases edit a real header of this
// machine, so only the changed field can cause the refusal.
INSTANTIATE_TEST_SUITE_P(
    Programs, UpdaterIncompleteBundle,
    ::testing::Values(
        IncompleteCase{"no_opener", without(kOpen),
                       "MacOS/vantrel-open not found in the update: no such file", "not_found"},
        // The helper's name holds "fetch", which the update checks count as a network
        // word before they look for "not found".
        IncompleteCase{"no_fetch_helper", without(kFetch),
                       "MacOS/vantrel-fetch not found in the update: no such file", "network"},
        IncompleteCase{
            "no_executable", without(kExe),
            std::string("MacOS/vantrel") + kPlistExe + " not found in the update: no such file",
            "not_found"},
        IncompleteCase{"opener_not_executable",
                       replaced(kOpen, tar_file(kOpen, "#!/bin/sh\n", 0644)),
                       "MacOS/vantrel-open not found in the update: not executable", "not_found"},
        // Others may run it, its owner (who runs the utility) may not.
        IncompleteCase{"executable_not_for_the_owner",
                       replaced(kExe, tar_file(kExe, "#!/bin/sh\n", 0055)),
                       "not found in the update: not executable", "not_found"},
        IncompleteCase{"fetch_helper_a_folder", replaced(kFetch, tar_dir(kFetch + "/")),
                       "MacOS/vantrel-fetch not found in the update: a folder", "network"},
        IncompleteCase{"opener_a_link", replaced(kOpen, tar_symlink(kOpen, "vantrel")),
                       "MacOS/vantrel-open not found in the update: a symbolic link", "not_found"},
        IncompleteCase{"no_info_plist", without(kPlist),
                       "Vantrel.app/Contents/Info.plist not found in the update: no such file",
                       "not_found"},
        IncompleteCase{"info_plist_a_folder", replaced(kPlist, tar_dir(std::string(kPlist) + "/")),
                       "not found in the update: not a regular file: ", "not_found"},
        IncompleteCase{
            "info_plist_without_executable",
            replaced(kPlist, tar_file(kPlist, "<plist><dict></dict></plist>\n")),
            "the executable (CFBundleExecutable) of Vantrel.app/Contents/Info.plist not found in "
            "the update: no CFBundleExecutable in ",
            "not_found"},
        IncompleteCase{"info_plist_names_a_missing_program",
                       replaced(kPlist, tar_file(kPlist, testing::info_plist("vantrel-gone"))),
                       std::string("MacOS/vantrel-gone") + kPlistExe +
                           " not found in the update: no such file",
                       "not_found"},
        IncompleteCase{"info_plist_names_a_program_with_a_line_feed",
                       replaced(kPlist, tar_file(kPlist, testing::info_plist("vantrel\nnext"))),
                       std::string("MacOS/vantrel\\x0anext") + kPlistExe +
                           " not found in the update: no such file",
                       "not_found"},
        IncompleteCase{"info_plist_names_a_path",
                       replaced(kPlist, tar_file(kPlist, testing::info_plist("../MacOS/vantrel"))),
                       "not found in the update: CFBundleExecutable is not a file name in ",
                       "not_found"},
        // The opener would start the helper, which starts nothing.
        IncompleteCase{"info_plist_names_the_opener",
                       replaced(kPlist, tar_file(kPlist, testing::info_plist("vantrel-open"))),
                       "(CFBundleExecutable) of Vantrel.app/Contents/Info.plist not found in the "
                       "update: it names the helper vantrel-open",
                       "not_found"},
        IncompleteCase{"info_plist_names_the_fetch_helper",
                       replaced(kPlist, tar_file(kPlist, testing::info_plist("vantrel-fetch"))),
                       "not found in the update: it names the helper vantrel-fetch", "network"},
        // Through a link every program is found, but the installed executable's path
        // no longer leads to its bundle, and no later update could find it.
        IncompleteCase{"macos_a_link_to_a_folder_inside",
                       behind_a_link("Vantrel.app/Contents/MacOS", "Vantrel.app/Contents/Programs",
                                     "Programs"),
                       "Vantrel.app/Contents/MacOS not found in the update: a symbolic link",
                       "not_found"},
        IncompleteCase{"contents_a_link_to_a_folder_inside",
                       behind_a_link("Vantrel.app/Contents", "Vantrel.app/Real", "Real"),
                       "Vantrel.app/Contents not found in the update: a symbolic link",
                       "not_found"},
        // Programs the system cannot start.
        IncompleteCase{"empty_opener", opener_holding(""),
                       "MacOS/vantrel-open not found in the update: empty", "not_found"},
        IncompleteCase{"empty_fetch_helper", replaced(kFetch, tar_file(kFetch, "", 0755)),
                       "MacOS/vantrel-fetch not found in the update: empty", "network"},
        IncompleteCase{"empty_executable", replaced(kExe, tar_file(kExe, "", 0755)),
                       std::string("MacOS/vantrel") + kPlistExe + " not found in the update: empty",
                       "not_found"},
        IncompleteCase{"interpreter_missing", opener_holding("#!/nonexistent-vtl/sh\nexit 0\n"),
                       "MacOS/vantrel-open not found in the update: its interpreter "
                       "\"/nonexistent-vtl/sh\" does not exist",
                       "not_found"},
        IncompleteCase{"interpreter_relative", opener_holding("#!sh\nexit 0\n"),
                       "its interpreter \"sh\" is not an absolute path", "not_found"},
        IncompleteCase{"interpreter_a_folder", opener_holding("#!/bin\n"),
                       "its interpreter \"/bin\" is not a regular file", "not_found"},
        IncompleteCase{"interpreter_not_executable", opener_holding("#!/etc/passwd\n"),
                       "its interpreter \"/etc/passwd\" is not executable", "not_found"},
        // The line ends at a carriage return only for Windows, not for the kernel.
        IncompleteCase{"interpreter_line_ends_in_cr_lf", opener_holding("#!/bin/sh\r\nexit 0\n"),
                       "its interpreter \"/bin/sh\\x0d\" does not exist", "not_found"},
        IncompleteCase{"no_interpreter", opener_holding("#!  \n/bin/sh\n"),
                       "MacOS/vantrel-open not found in the update: its \"#!\" line names no "
                       "interpreter",
                       "not_found"},
        IncompleteCase{"interpreter_name_longer_than_the_system_reads",
                       opener_holding("#!/" + std::string(300, 'i') + "\n"),
                       "its \"#!\" line is longer than the system reads", "not_found"},
        IncompleteCase{"neither_elf_nor_script", opener_holding("exit 0\n"),
                       "MacOS/vantrel-open not found in the update: neither an ELF program nor "
                       "a \"#!\" script",
                       "not_found"},
        IncompleteCase{"cut_off_elf_header",
                       opener_holding(std::string("\x7f"
                                                  "ELF\x02\x01",
                                                  6)),
                       "MacOS/vantrel-open not found in the update: an ELF file cut short: it "
                       "ends at byte 6 of its header",
                       "not_found"},
        // The kernel reads its program headers past the header, where the file ends.
        IncompleteCase{"this_programs_own_elf_header", elf_opener([](std::string&) {}),
                       "MacOS/vantrel-open not found in the update: an ELF file cut short: its "
                       "program headers",
                       "not_found"},
        IncompleteCase{"elf_for_another_machine", elf_opener([](std::string& h) {
                         // XOR with 0x55 changes the low byte of e_machine, so the value differs
                         // from this machine's, whatever that is.
                         h[kElfMachine] = static_cast<char>(h[kElfMachine] ^ 0x55);
                       }),
                       "MacOS/vantrel-open not found in the update: an ELF program for another "
                       "kind of machine",
                       "not_found"},
        IncompleteCase{"elf_of_another_word_size", elf_opener([](std::string& h) {
                         // XOR with 3 turns class 1 into 2 and 2 into 1, flipping the word size
                         // while the machine field stays as it was.
                         h[kElfClass] = static_cast<char>(h[kElfClass] ^ 3);
                       }),
                       "an ELF program for another kind of machine", "not_found"},
        // An object file, say: ELF for this machine, but nothing the system starts.
        IncompleteCase{"elf_not_a_program", elf_opener([](std::string& h) {
                         // e_type is two bytes, little-endian on the machines named above: 1 then
                         // 0 is the value 1.
                         h[kElfType] = 1;  // ET_REL
                         h[kElfType + 1] = 0;
                       }),
                       "MacOS/vantrel-open not found in the update: an ELF file that is not a "
                       "program",
                       "not_found"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Names beside the bundle before an install, and whether the install removes them.
TEST_F(UpdaterInstall, AnInstallRemovesOnlyTheStagingFoldersNoInstallHolds) {
  const fs::path apps = bundle_.parent_path();
  TempDir outside;
  write_test_file(outside.path() / "keep.txt", "keep");

  // Left by a killed install: part of a bundle, a link out, folders and files their
  // owner may not write.
  const fs::path stale = apps / ".Vantrel.app.update-AbC123";
  testing::write_bundle(stale / "Vantrel.app", "half");
  // A link to a folder, inside the stale bundle; removing it must not reach keep.txt.
  fs::create_directory_symlink(outside.path(), stale / "Vantrel.app" / "out");
  fs::create_directories(stale / "locked" / "deeper");
  write_test_file(stale / "locked" / "deeper" / "f", "x");
  // Read-only files and folders: the cleanup must give the owner write permission on a folder
  // before it can remove what the folder holds.
  fs::permissions(stale / "locked" / "deeper" / "f", fs::perms(0400));
  fs::permissions(stale / "locked" / "deeper", fs::perms(0500));
  fs::permissions(stale / "locked", fs::perms(0500));
  // Folders their owner may not even read: their mode must change before they open.
  for (const char* mode : {"0300", "0100", "0000"}) {
    // Folders that can be searched but not read, search only, or nothing at all. Each holds a file
    // and an empty folder.
    const fs::path closed = stale / "Vantrel.app" / (std::string("closed-") + mode);
    write_test_file(closed / "f", "x");
    fs::create_directory(closed / "sub");
    // Set before the parent's own mode below, because after a mode such as 0000 the parent can no
    // longer be searched to reach "sub".
    fs::permissions(closed / "sub", fs::perms(0));
    // The mode strings are octal, hence base 8: "0300" is 0300.
    fs::permissions(closed, fs::perms(std::stoi(mode, nullptr, 8)));
  }
  // An empty stale folder, also to be removed.
  const fs::path stale_empty = apps / ".Vantrel.app.update-000000";
  fs::create_directory(stale_empty);

  // Held by an install in progress (its lock is on the folder).
  const fs::path held = apps / ".Vantrel.app.update-Held01";
  // An install in progress, shown by the exclusive lock on its folder. Its folder and download
  // must be kept.
  fs::create_directory(held);
  write_test_file(held / "archive.tar.gz", "downloading");
  Fd held_lock(::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // LOCK_NB makes a failure to lock fail the test at once instead of blocking it. held_lock keeps
  // the lock until the test ends, which covers the install below.
  ASSERT_EQ(::flock(held_lock.get(), LOCK_EX | LOCK_NB), 0);

  // Not staging folders of this bundle.
  const std::vector<std::string> others = {
      ".Vantrel.app.update-AbC12",  ".Vantrel.app.update-AbC1234", ".Vantrel.app.update-AbC-12",
      ".Other.app.update-AbC123",   "Vantrel.app.update-AbC123",   ".Vantrel.app.update-",
      ".Vantrel.app.updatE-AbC123",
  };
  for (const std::string& name : others) fs::create_directory(apps / name);
  // A file and a link to a folder under valid staging names. Neither is a folder of its own, and
  // both are kept.
  write_test_file(apps / ".Vantrel.app.update-File01", "a file");
  fs::create_directory_symlink(outside.path(), apps / ".Vantrel.app.update-Link01");

  {
    // As the user it runs as: root would open any folder, whatever its mode.
    testing::ScopedFileModesApply as_a_user;
    auto error =
        install_bundle_archive(make_tar_gz(testing::good_bundle_entries()), bundle_, "vantrel");
    ASSERT_FALSE(error) << error->debug();
  }

  // Every name that was not a stale staging folder. All three stale folders must be gone.
  std::set<std::string> expected(others.begin(), others.end());
  expected.insert({"Vantrel.app", ".Vantrel.app.update-Held01", ".Vantrel.app.update-File01",
                   ".Vantrel.app.update-Link01"});
  EXPECT_EQ(beside(), expected);
  EXPECT_EQ(testing::read_test_file(held / "archive.tar.gz"), "downloading");
  EXPECT_EQ(testing::read_test_file(outside.path() / "keep.txt"), "keep");
  EXPECT_EQ(run_bundle(), "new\n");
}

TEST_F(UpdaterInstall, TwoInstallsAtOnceKeepEachOthersStagingFolder) {
  fs::path first_staging;
  {
    // begin returns either a BundleInstall or an error. Only the first form is expected here.
    auto first = BundleInstall::begin(bundle_);
    ASSERT_TRUE(std::holds_alternative<BundleInstall>(first));
    first_staging = std::get<BundleInstall>(first).staging();
    {
      auto second = BundleInstall::begin(bundle_);
      ASSERT_TRUE(std::holds_alternative<BundleInstall>(second));
      // Two installs of one bundle get separate staging folders, and the second's start must not
      // remove the first's, which is still held.
      EXPECT_NE(std::get<BundleInstall>(second).staging(), first_staging);
      EXPECT_TRUE(fs::is_directory(first_staging));
    }
    EXPECT_TRUE(fs::is_directory(first_staging));
    // The bundle and the first staging folder. The second's was removed when it went out of scope.
    EXPECT_EQ(beside().size(), 2u);
  }
  // Ending an install that never swapped removes its staging folder and leaves the old bundle as
  // it was.
  EXPECT_FALSE(fs::exists(first_staging));
  expect_old_bundle_whole();
}

// Calls `on_step` at each step of every install in this process while it lives.
class ScopedStepHook {
 public:
  using OnStep = std::function<void(bundle_install_testing::InstallStep)>;
  // The function given to set_install_step_hook captures nothing. on_step reaches it through the
  // static in current(), so only one ScopedStepHook may exist at a time: a second would replace
  // the first's function.
  explicit ScopedStepHook(OnStep on_step) {
    current() = std::move(on_step);
    bundle_install_testing::set_install_step_hook(
        [](bundle_install_testing::InstallStep step) { current()(step); });
  }
  // The hook is unset before the function is cleared. A step arriving in between would otherwise
  // call an empty std::function, which throws.
  ~ScopedStepHook() {
    bundle_install_testing::set_install_step_hook(nullptr);
    current() = nullptr;
  }
  // Copying is refused: a copy's destructor would clear the hook while the original is still meant
  // to be active.
  ScopedStepHook(const ScopedStepHook&) = delete;
  ScopedStepHook& operator=(const ScopedStepHook&) = delete;

 private:
  // A function-local static: it lives for the whole process and is created on first use.
  static OnStep& current() {
    static OnStep on_step;
    return on_step;
  }
};

// The link /proc/self/fd/N names the file the descriptor is open on. Through the error_code, a
// descriptor closed in the meantime yields an empty path instead of an exception.
fs::path path_of_descriptor(int fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
}

// A regular file open at `fd` as tree_of shows it, read through a descriptor of its
// own; empty for anything else.
std::string file_at_flush(int fd) {
  // Reads the file at the moment of its flush, so a flush made before the content was complete
  // shows up as a short file.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  char mode[8];
  // Only permission bits and setuid/setgid/sticky are kept: a regular file with st_mode 0100755
  // gives "755", the same format tree_of uses.
  std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 07777));
  return std::string("f ") + mode + " " +
         testing::read_test_file("/proc/self/fd/" + std::to_string(fd));
}

// Otherwise a power cut soon after an update could leave empty programs at the bundle's
// path, or no bundle at all.
TEST_F(UpdaterInstall, TheNewBundleReachesTheDiskBeforeTheSwapAndTheSwapBeforeTheOldBundleGoes) {
  using bundle_install_testing::InstallStep;
  // One entry in the order the install produced it: either a step reported by the hook or a flush
  // of one descriptor.
  struct Event {
    std::optional<InstallStep> step;  // none: a flush
    fs::path flushed;
    std::string file;  // a flushed file as tree_of shows it, at its flush
  };
  const auto entries = testing::good_bundle_entries();
  // Paths read back from /proc/self/fd are fully resolved, so the bundle's folder is compared in
  // its canonical form.
  const fs::path apps = fs::canonical(bundle_.parent_path());
  // Once with the real exchange and once with exchange refused, so that the ordering holds for
  // both ways of swapping.
  for (const int refused : {0, EINVAL}) {
    SCOPED_TRACE(refused == 0 ? "exchanged" : "moved by two renames");
    fs::remove_all(bundle_);
    testing::write_bundle(bundle_, "old");
    std::vector<Event> events;
    // Steps and flushes go into one vector, which keeps their relative order.
    ScopedStepHook hook([&](InstallStep step) { events.push_back({step, {}, {}}); });
    SwapOps ops = refused == 0 ? SwapOps{} : exchange_refused(refused);
    // Records what is being flushed, then flushes for real. It returns 0 or the errno, the same
    // convention the failing flushes in the next test use.
    ops.flush = [&](int fd) {
      events.push_back({std::nullopt, path_of_descriptor(fd), file_at_flush(fd)});
      return ::fsync(fd) == 0 ? 0 : errno;
    };
    auto error = install_bundle_archive(make_tar_gz(entries), bundle_, "vantrel", {}, ops);
    ASSERT_FALSE(error) << error->debug();

    // Returns the index of the first event with that step at or after `from`, or events.size()
    // when there is none, which the ASSERT_LTs below catch.
    const auto step_at = [&](InstallStep step, std::size_t from) {
      std::size_t i = from;
      while (i < events.size() && events[i].step != step) ++i;
      return i;
    };
    const std::size_t swapped = step_at(InstallStep::kSwapped, 0);
    ASSERT_LT(swapped, events.size());
    // The staging folder's first entry to go after the swap is part of the old bundle.
    const std::size_t removing = step_at(InstallStep::kEntryRemoved, swapped);
    ASSERT_LT(removing, events.size());

    std::map<fs::path, std::string> before_swap;  // what was flushed, a file as it was then
    fs::path staged;
    for (std::size_t i = 0; i < swapped; ++i) {
      if (events[i].step) continue;
      before_swap.emplace(events[i].flushed, events[i].file);
      // A flush of ".../staging/Vantrel.app/Contents/Info.plist" gives, two parents up,
      // ".../staging/Vantrel.app": the staged bundle's own folder.
      if (events[i].flushed.filename() == "Info.plist") {
        staged = events[i].flushed.parent_path().parent_path();
      }
    }
    // The staged bundle lies one staging folder below the bundle's folder, so it is on the same
    // file system as the bundle.
    ASSERT_EQ(staged.parent_path().parent_path(), apps) << staged;
    // The staged bundle's top folder was flushed before the swap as well.
    EXPECT_EQ(before_swap.count(staged), 1u);
    // Every folder and file of the new bundle must have been flushed before the swap. Links are
    // skipped, since they are written with the folder that holds them.
    for (const auto& [rel, what] : tree_of(entries, "Vantrel.app")) {
      if (what.starts_with("l ")) continue;  // a link is written with its folder
      EXPECT_EQ(before_swap.count(staged / rel), 1u) << rel;
      // A flush of the file before its content was all written leaves it short.
      if (what.starts_with("f ")) {
        EXPECT_EQ(before_swap[staged / rel], what) << rel;
      }
    }
    // After the swap, the bundle's folder must be flushed before the first removal of the old
    // bundle. That way the renamed entries reach the disk before the only other copy starts to go.
    const auto bundle_folder_flushed =
        std::find_if(events.begin() + static_cast<std::ptrdiff_t>(swapped), events.end(),
                     [&](const Event& e) { return !e.step && e.flushed == apps; });
    EXPECT_LT(bundle_folder_flushed - events.begin(), static_cast<std::ptrdiff_t>(removing));
  }
}

// Before the swap a failed flush ends the install and leaves the old bundle; after it,
// the old bundle stays beside until the next install.
TEST_F(UpdaterInstall, AFailedFlushNeverCostsTheOldBundle) {
  // Which kind of flush fails, and whether the install must still succeed.
  struct Case {
    const char* failing;  // what the failing flush is of
    bool installs;
  };
  const Case cases[] = {
      {"a new file", false},
      {"a new folder", false},
      {"the bundle's folder", true},
  };
  const auto entries = testing::good_bundle_entries();
  // The bundle's folder is recognised by its inode, because the flush hook only has a descriptor.
  struct stat apps_st {};
  ASSERT_EQ(::stat(bundle_.parent_path().c_str(), &apps_st), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    fs::remove_all(bundle_);
    testing::write_bundle(bundle_, "old");
    SwapOps ops;
    // Sorts each flush by what the descriptor is open on. Every flush of the chosen kind returns
    // EIO and the rest succeed without flushing.
    ops.flush = [&](int fd) {
      struct stat st {};
      EXPECT_EQ(::fstat(fd, &st), 0);
      const std::string_view of = !S_ISDIR(st.st_mode)          ? "a new file"
                                  : st.st_ino != apps_st.st_ino ? "a new folder"
                                                                : "the bundle's folder";
      return of == c.failing ? EIO : 0;
    };
    auto error = install_bundle_archive(make_tar_gz(entries), bundle_, "vantrel", {}, ops);
    if (!c.installs) {
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->type, "Install");
      // The failed flush's reason must reach the error text.
      EXPECT_NE(error->text.find(std::string("to disk: ") + std::strerror(EIO)), std::string::npos)
          << error->text;
      expect_old_bundle_whole();
      continue;
    }
    // A failed flush of the bundle's folder comes after the swap, so the new bundle stays
    // installed.
    ASSERT_FALSE(error) << error->debug();
    EXPECT_EQ(tree_of(bundle_), tree_of(entries, "Vantrel.app"));
    auto names = beside();
    // The new bundle and one staging folder that still holds the old bundle, untouched.
    ASSERT_EQ(names.size(), 2u);
    names.erase("Vantrel.app");
    EXPECT_EQ(tree_of(bundle_.parent_path() / *names.begin() / "Vantrel.app"), old_tree_);

    // The next install, with the default operations, must remove the staging folder that holds the
    // old bundle.
    error = install_bundle_archive(make_tar_gz(entries), bundle_, "vantrel");
    ASSERT_FALSE(error) << error->debug();
    EXPECT_EQ(beside(), std::set<std::string>{"Vantrel.app"});
  }
}

// Children that other threads start while an install runs must not inherit the staging
// folder: its lock would outlive a killed install for as long as they run.
TEST_F(UpdaterInstall, NoDescriptorOfTheStagingFolderIsLeftToChildren) {
  using bundle_install_testing::InstallStep;
  // A leftover as well, so that its removal is among the steps.
  testing::write_bundle(bundle_.parent_path() / ".Vantrel.app.update-Stale1" / "previous.app",
                        "stale");
  // Counts hook calls, so that the check below is known to have run at many points of the install.
  std::size_t steps = 0;
  std::vector<std::string> inherited;
  {
    ScopedStepHook hook([&](InstallStep step) {
      ++steps;
      // At each step, every descriptor open in the process is examined. The iterator's own
      // descriptor of /proc/self/fd is among them and is skipped by the name test below.
      for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(e.path().filename().string());
        const std::string target = path_of_descriptor(fd).string();
        if (target.find("/.Vantrel.app.update-") == std::string::npos) continue;
        // A negative result means the descriptor closed between listing and checking, and it is
        // ignored.
        const int flags = ::fcntl(fd, F_GETFD);
        // Without FD_CLOEXEC, a child started by exec would keep the descriptor open.
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
          inherited.push_back("step " + std::to_string(static_cast<int>(step)) + ": " + target);
        }
      }
    });
    auto error =
        install_bundle_archive(make_tar_gz(testing::good_bundle_entries()), bundle_, "vantrel");
    ASSERT_FALSE(error) << error->debug();
  }
  // More than 10 steps, so the check covered the whole install and not just its start.
  EXPECT_GT(steps, 10u);
  EXPECT_EQ(inherited, std::vector<std::string>{});
}

// The install in a child process that ends itself with SIGKILL at its `kill_at`-th
// step (0: never). Each step the child passes is written to `steps_fd` as one byte.
namespace kill_test {
// Plain globals, because the hook given to set_install_step_hook in the child is a plain function.
// They are set in the child after fork, so the parent's values are never used.
int kill_at = 0;
int steps_seen = 0;
int steps_fd = -1;

// The byte is written before the kill, so the parent counts the step at which the child died as
// well. That is why a kill at step k leaves exactly k bytes.
void on_step(bundle_install_testing::InstallStep step) {
  const char byte = static_cast<char>(step);
  (void)!::write(steps_fd, &byte, 1);
  // With kill_at 0 this never matches, because steps_seen is at least 1 after the increment.
  if (++steps_seen == kill_at) ::raise(SIGKILL);
}
}  // namespace kill_test

struct ChildRun {
  int status = 0;
  std::vector<bundle_install_testing::InstallStep> steps;
};

// The steps come back through a pipe because the child's memory is lost when it is killed.
ChildRun install_in_child(const std::string& archive, const fs::path& bundle, int kill_at) {
  int pipe_fds[2];
  // O_CLOEXEC keeps the pipe out of any program the install might start. Those would otherwise
  // hold the write end and delay EOF.
  EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  // In the child: the read end is closed, the hook is set, the install runs, and _exit skips the
  // test framework's exit handlers, which belong to the parent.
  if (pid == 0) {
    ::close(pipe_fds[0]);
    kill_test::kill_at = kill_at;
    kill_test::steps_fd = pipe_fds[1];
    bundle_install_testing::set_install_step_hook(kill_test::on_step);
    auto error = install_bundle_archive(archive, bundle, "vantrel");
    ::_exit(error ? 1 : 0);
  }
  ::close(pipe_fds[1]);
  // The parent has closed its write end, so EOF comes once the child exits or is killed.
  ChildRun run;
  char byte = 0;
  while (::read(pipe_fds[0], &byte, 1) == 1) {
    run.steps.push_back(static_cast<bundle_install_testing::InstallStep>(byte));
  }
  ::close(pipe_fds[0]);
  // waitpid is retried when a signal interrupts it; any other failure ends the loop.
  while (::waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
  }
  return run;
}

TEST_F(UpdaterInstall, AKillAtAnyStepLeavesAWholeBundleAndTheNextInstallTidiesUp) {
  using bundle_install_testing::InstallStep;
  const auto entries = testing::good_bundle_entries();
  // The same archive is used for every run, so each run makes the same steps.
  const std::string archive = make_tar_gz(entries);
  const auto new_tree = tree_of(entries, "Vantrel.app");

  // A stale folder from before, so that its removal is among the steps as well.
  testing::write_bundle(bundle_.parent_path() / ".Vantrel.app.update-Stale1" / "previous.app",
                        "stale");
  // A full run without a kill, to learn how many steps there are and where the swap falls.
  const ChildRun whole = install_in_child(archive, bundle_, 0);
  ASSERT_TRUE(WIFEXITED(whole.status) && WEXITSTATUS(whole.status) == 0);
  ASSERT_EQ(tree_of(bundle_), new_tree);
  const auto swapped = std::find(whole.steps.begin(), whole.steps.end(), InstallStep::kSwapped);
  ASSERT_NE(swapped, whole.steps.end());
  // A 1-based step number: when kSwapped is the 8th byte, swap_step is 8. A kill at 8 happens at
  // the swap's report, after the swap, so it finds the new bundle.
  const std::size_t swap_step = static_cast<std::size_t>(swapped - whole.steps.begin()) + 1;
  EXPECT_EQ(whole.steps.back(), InstallStep::kDone);
  // Many steps, so that the kills below cover many different points of the install.
  ASSERT_GT(whole.steps.size(), 20u);

  // Kills at every step, the last (kDone) included.
  for (std::size_t k = 1; k <= whole.steps.size(); ++k) {
    SCOPED_TRACE("killed at step " + std::to_string(k) + " of " +
                 std::to_string(whole.steps.size()));
    // Each run starts from an old bundle and a stale staging folder, because the previous run
    // replaced the first and may have removed the second.
    fs::remove_all(bundle_);
    testing::write_bundle(bundle_, "old");
    testing::write_bundle(bundle_.parent_path() / ".Vantrel.app.update-Stale1" / "previous.app",
                          "stale");

    const ChildRun killed = install_in_child(archive, bundle_, static_cast<int>(k));
    // The child must have died by its own SIGKILL, not finished or failed on its own.
    ASSERT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGKILL);
    ASSERT_EQ(killed.steps.size(), k);
    // symlink_status makes a link at the bundle's path fail this check too.
    ASSERT_TRUE(fs::is_directory(fs::symlink_status(bundle_))) << "no bundle at its path";
    // Before the swap step the old bundle must be whole; from it on, the new one.
    if (k < swap_step) {
      EXPECT_EQ(tree_of(bundle_), old_tree_);
      EXPECT_EQ(run_bundle(), "old\n");
    } else {
      EXPECT_EQ(tree_of(bundle_), new_tree);
      EXPECT_EQ(run_bundle(), "new\n");
    }

    // An ordinary install after the kill must succeed and remove whatever staging folders the kill
    // left behind.
    auto error = install_bundle_archive(archive, bundle_, "vantrel");
    ASSERT_FALSE(error) << error->debug();
    EXPECT_EQ(tree_of(bundle_), new_tree);
    EXPECT_EQ(beside(), std::set<std::string>{"Vantrel.app"});
  }
}

TEST(UpdaterBundle, IsFoundFromTheExecutablesPath) {
  struct Case {
    const char* exe;
    const char* bundle;  // empty: not in a bundle
  };
  // A bundle is found only when the executable's parent is exactly "MacOS", its parent is exactly
  // "Contents", and the folder above that ends in ".app" in lower case with a name before it.
  // Cases differing only in letter case, a missing level or an empty name are refused.
  const Case cases[] = {
      {"/opt/Vantrel.app/Contents/MacOS/vantrel", "/opt/Vantrel.app"},
      {"/home/u/My Copy.app/Contents/MacOS/vantrel", "/home/u/My Copy.app"},
      {"/opt/Vantrel.APP/Contents/MacOS/vantrel", ""},
      {"/opt/Vantrel.app/Contents/vantrel", ""},
      {"/opt/Vantrel.app/contents/MacOS/vantrel", ""},
      {"/opt/Vantrel.app/Contents/macos/vantrel", ""},
      {"/opt/.app/Contents/MacOS/vantrel", ""},
      {"/usr/local/bin/vantrel", ""},
      {"/build/app/vantrel", ""},
  };
  for (const Case& c : cases) {
    auto bundle = bundle_of_executable(c.exe);
    // An empty expected bundle marks the cases that must be refused, with the text checked as
    // well.
    if (*c.bundle == '\0') {
      ASSERT_FALSE(bundle.ok()) << c.exe;
      EXPECT_NE(bundle.error().find("not inside an application bundle"), std::string::npos);
    } else {
      ASSERT_TRUE(bundle.ok()) << c.exe << ": " << bundle.error();
      EXPECT_EQ(*bundle, fs::path(c.bundle));
    }
  }
}

}  // namespace
}  // namespace vantrel
