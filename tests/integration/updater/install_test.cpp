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
#include <cstring>
#include <filesystem>
#include <functional>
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
  SwapOps ops;
  ops.exchange = [err](const fs::path&, const fs::path&) { return err; };
  return ops;
}

// A folder holding an installed bundle whose executable prints "old".
class UpdaterInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_bundle(bundle_, "old");
    old_tree_ = tree_of(bundle_);
  }

  // Names in the bundle's folder: a swap leaves nothing but the bundle there.
  std::set<std::string> beside() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(bundle_.parent_path())) {
      names.insert(e.path().filename().string());
    }
    return names;
  }

  std::string run_bundle() const {
    auto out = command_output((bundle_ / "Contents/MacOS/vantrel").string(), {});
    return out.ok() ? out->out : "cannot run: " + out.error();
  }

  void expect_old_bundle_whole() const {
    EXPECT_EQ(tree_of(bundle_), old_tree_);
    EXPECT_EQ(run_bundle(), "old\n");
    EXPECT_EQ(beside(), std::set<std::string>{bundle_.filename().string()});
  }

  TempDir dir_;
  fs::path bundle_ = dir_.path() / "Applications" / "Vantrel.app";
  std::map<std::string, std::string> old_tree_;
};

TEST_F(UpdaterInstall, TheBundleHoldsExactlyTheArchiveAndNothingIsLeftBeside) {
  const auto entries = testing::good_bundle_entries();
  // The archive's modes count, not the umask of the moment.
  mode_t old_umask = ::umask(077);
  auto error = install_bundle_archive(make_tar_gz(entries), bundle_, "vantrel");
  ::umask(old_umask);
  ASSERT_FALSE(error) << error->debug();

  EXPECT_EQ(tree_of(bundle_), tree_of(entries, "Vantrel.app"));
  EXPECT_FALSE(fs::exists(bundle_ / "Contents/Resources/old-only.txt"));
  EXPECT_EQ(run_bundle(), "new\n");
  EXPECT_EQ(beside(), std::set<std::string>{"Vantrel.app"});
}

TEST_F(UpdaterInstall, ArchivesMadeByTarInstall) {
  // A release folder as the build lays it out, with a name longer than a ustar
  // header holds.
  TempDir release;
  const fs::path source = release.path() / "Vantrel.app";
  const std::string long_name = "Contents/Resources/" + std::string(120, 'n') + ".txt";
  testing::write_bundle(source, "new");
  write_test_file(source / long_name, "long");
  fs::create_symlink("../MacOS/vantrel", source / "Contents/Resources/current");
  const auto expected = tree_of(source);

  for (const char* top : {"Vantrel.app", "./Vantrel.app"}) {
    const fs::path archive = release.path() / "release.tar.gz";
    auto made = command_output("/usr/bin/tar",
                               {"-C", release.path().string(), "-czf", archive.string(), top});
    ASSERT_TRUE(made.ok() && made->exit_code == 0) << top;
    auto error = install_bundle_archive(testing::read_test_file(archive), bundle_, "vantrel");
    ASSERT_FALSE(error) << top << ": " << error->debug();
    EXPECT_EQ(tree_of(bundle_), expected) << top;
    EXPECT_EQ(run_bundle(), "new\n");
    fs::remove(archive);
  }
}

TEST_F(UpdaterInstall, ARenamedBundleIsReplacedWhereItIs) {
  const fs::path renamed = bundle_.parent_path() / "My Vantrel.app";
  fs::rename(bundle_, renamed);
  auto error =
      install_bundle_archive(make_tar_gz(testing::good_bundle_entries()), renamed, "vantrel");
  ASSERT_FALSE(error) << error->debug();
  EXPECT_TRUE(fs::exists(renamed / "Contents/Resources/new-only.txt"));
  EXPECT_EQ(beside(), std::set<std::string>{"My Vantrel.app"});
}

struct UnsafeCase {
  const char* name;
  std::vector<TarEntry> entries;  // after a good bundle, unless `alone`
  const char* text;               // part of the error text
  bool alone = false;
  UnpackLimits limits = {};
};

void PrintTo(const UnsafeCase& c, std::ostream* os) { *os << c.name; }

class UpdaterUnsafeArchive : public UpdaterInstall,
                             public ::testing::WithParamInterface<UnsafeCase> {};

TEST_P(UpdaterUnsafeArchive, IsRefusedAndTheOldBundleStays) {
  const UnsafeCase& c = GetParam();
  std::vector<TarEntry> entries;
  if (!c.alone) entries = testing::good_bundle_entries();
  for (TarEntry e : c.entries) {
    // Escapes aim at a folder of the test's own.
    if (e.path.rfind("/ESCAPED", 0) == 0) e.path = (dir_.path() / "escaped").string();
    entries.push_back(e);
  }
  auto error = install_bundle_archive(make_tar_gz(entries), bundle_, "vantrel", c.limits);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->type, "Archive") << error->text;
  EXPECT_NE(error->text.find(c.text), std::string::npos) << error->text;
  EXPECT_FALSE(fs::exists(dir_.path() / "escaped"));
  EXPECT_FALSE(fs::exists(dir_.path() / "Applications" / "escaped"));
  expect_old_bundle_whole();
}

using K = TarEntry::Kind;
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
  std::set<int> failing;  // which renames fail, counted from 1
};

void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.name; }

class UpdaterSwapFailure : public UpdaterInstall, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(UpdaterSwapFailure, LeavesTheOldBundleRunnable) {
  int calls = 0;
  SwapOps ops = exchange_refused(EINVAL);
  ops.rename = [&](const fs::path& from, const fs::path& to) -> Result<void> {
    if (GetParam().failing.count(++calls) != 0) return Error{"injected: No space left on device"};
    fs::rename(from, to);
    return ok_result();
  };
  auto error = install_bundle_archive(make_tar_gz(testing::good_bundle_entries()), bundle_,
                                      "vantrel", {}, ops);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->type, "Install");
  EXPECT_NE(error->text.find("injected"), std::string::npos) << error->text;
  expect_old_bundle_whole();
}

INSTANTIATE_TEST_SUITE_P(Renames, UpdaterSwapFailure,
                         ::testing::Values(SwapCase{"moving_the_old_aside", {1}},
                                           SwapCase{"moving_the_new_in", {2}}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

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
  EXPECT_FALSE(fs::exists(bundle_));
  // The only copy of the old bundle survives, at the place the text names.
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(bundle_.parent_path())) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  const fs::path aside = kept[0] / "previous.app";
  EXPECT_EQ(tree_of(aside), old_tree_);
  EXPECT_NE(error->text.find(aside.string()), std::string::npos) << error->text;
}

// The exchange by its answer: done, refused by a file system that cannot exchange
// (then the two renames do it), or failed for another reason (then nothing moves).
TEST_F(UpdaterInstall, TheExchangeFallsBackToRenamesOnlyWhereItIsUnsupported) {
  struct Case {
    int err;  // 0: the real exchange
    bool installs;
    bool renames;
  };
  const Case cases[] = {
      {0, true, false},         {EINVAL, true, true},  {ENOSYS, true, true},
      {EOPNOTSUPP, true, true}, {EXDEV, false, false}, {EACCES, false, false},
      {EBUSY, false, false},
  };
  const auto entries = testing::good_bundle_entries();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err == 0 ? std::string("real exchange") : std::strerror(c.err));
    fs::remove_all(bundle_);
    testing::write_bundle(bundle_, "old");
    SwapOps ops = c.err == 0 ? SwapOps{} : exchange_refused(c.err);
    int renames = 0;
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
      EXPECT_NE(error->text.find(std::strerror(c.err)), std::string::npos) << error->text;
      expect_old_bundle_whole();
    }
  }
}

TEST_F(UpdaterInstall, ABundleThatIsNotAFolderIsNotTouched) {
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
    const char* installed;  // as tree_of shows it
  };
  const Case cases[] = {
      {tar_dir("Vantrel.app/Contents/MacOS/", 0777), "d 755"},
      {tar_file("Vantrel.app/Contents/MacOS/vantrel", "#!/bin/sh\necho new\n", 0777), "f 755 "},
      {tar_dir("Vantrel.app/Contents/Shared/", 02775), "d 755"},
      {tar_dir("Vantrel.app/Contents/Locked/", 0555), "d 755"},
      {tar_file("Vantrel.app/Contents/Shared/data", "d", 0666), "f 644 "},
      {tar_file("Vantrel.app/Contents/Shared/setuid", "s", 04775), "f 755 "},
      {tar_file("Vantrel.app/Contents/Shared/group", "g", 0070), "f 50 "},
  };
  std::vector<TarEntry> entries;
  for (const TarEntry& e : testing::good_bundle_entries()) {
    if (e.path != "Vantrel.app/Contents/MacOS/" && e.path != "Vantrel.app/Contents/MacOS/vantrel") {
      entries.push_back(e);
    }
  }
  for (const Case& c : cases) entries.push_back(c.entry);
  auto error = install_bundle_archive(make_tar_gz(entries), bundle_, "vantrel");
  ASSERT_FALSE(error) << error->debug();
  const auto tree = tree_of(bundle_);
  for (const Case& c : cases) {
    std::string rel = fs::path(c.entry.path).lexically_relative("Vantrel.app").string();
    if (rel.back() == '/') rel.pop_back();
    ASSERT_EQ(tree.count(rel), 1u) << rel;
    EXPECT_EQ(tree.at(rel).substr(0, std::strlen(c.installed)), c.installed) << rel;
  }
}

// A new bundle that lacks one of the programs the utility runs, or whose Info.plist
// names none that it holds.
struct IncompleteCase {
  const char* name;
  std::function<void(std::vector<TarEntry>&)> change;
  std::string text;      // part of the error text
  const char* category;  // how the update checks count it
};

void PrintTo(const IncompleteCase& c, std::ostream* os) { *os << c.name; }

std::function<void(std::vector<TarEntry>&)> without(std::string path) {
  return [path](std::vector<TarEntry>& entries) {
    std::erase_if(entries, [&](const TarEntry& e) { return e.path == path; });
  };
}

std::function<void(std::vector<TarEntry>&)> replaced(std::string path, TarEntry by) {
  return [path, by](std::vector<TarEntry>& entries) {
    for (TarEntry& e : entries) {
      if (e.path == path) e = by;
    }
  };
}

class UpdaterIncompleteBundle : public UpdaterInstall,
                                public ::testing::WithParamInterface<IncompleteCase> {};

TEST_P(UpdaterIncompleteBundle, IsRefusedWithWhatIsMissingAndTheOldBundleStays) {
  const IncompleteCase& c = GetParam();
  auto entries = testing::good_bundle_entries();
  c.change(entries);
  auto error = install_bundle_archive(make_tar_gz(entries), bundle_, "vantrel");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->type, "Archive") << error->text;
  EXPECT_NE(error->text.find(c.text), std::string::npos) << error->text;
  EXPECT_EQ(classify_update_error(error->text), c.category) << error->text;
  expect_old_bundle_whole();
}

constexpr const char* kMacOS = "Vantrel.app/Contents/MacOS/";
constexpr const char* kPlist = "Vantrel.app/Contents/Info.plist";
const std::string kOpen = std::string(kMacOS) + "vantrel-open";
const std::string kFetch = std::string(kMacOS) + "vantrel-fetch";
const std::string kExe = std::string(kMacOS) + "vantrel";
constexpr const char* kPlistExe = " (the CFBundleExecutable of Contents/Info.plist)";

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
        IncompleteCase{"info_plist_names_a_path",
                       replaced(kPlist, tar_file(kPlist, testing::info_plist("../MacOS/vantrel"))),
                       "not found in the update: CFBundleExecutable is not a file name in ",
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
  fs::create_directory_symlink(outside.path(), stale / "Vantrel.app" / "out");
  fs::create_directories(stale / "locked" / "deeper");
  write_test_file(stale / "locked" / "deeper" / "f", "x");
  fs::permissions(stale / "locked" / "deeper" / "f", fs::perms(0400));
  fs::permissions(stale / "locked" / "deeper", fs::perms(0500));
  fs::permissions(stale / "locked", fs::perms(0500));
  const fs::path stale_empty = apps / ".Vantrel.app.update-000000";
  fs::create_directory(stale_empty);

  // Held by an install in progress (its lock is on the folder).
  const fs::path held = apps / ".Vantrel.app.update-Held01";
  fs::create_directory(held);
  write_test_file(held / "archive.tar.gz", "downloading");
  Fd held_lock(::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(held_lock.get(), LOCK_EX | LOCK_NB), 0);

  // Not staging folders of this bundle.
  const std::vector<std::string> others = {
      ".Vantrel.app.update-AbC12",  ".Vantrel.app.update-AbC1234", ".Vantrel.app.update-AbC-12",
      ".Other.app.update-AbC123",   "Vantrel.app.update-AbC123",   ".Vantrel.app.update-",
      ".Vantrel.app.updatE-AbC123",
  };
  for (const std::string& name : others) fs::create_directory(apps / name);
  write_test_file(apps / ".Vantrel.app.update-File01", "a file");
  fs::create_directory_symlink(outside.path(), apps / ".Vantrel.app.update-Link01");

  auto error =
      install_bundle_archive(make_tar_gz(testing::good_bundle_entries()), bundle_, "vantrel");
  ASSERT_FALSE(error) << error->debug();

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
    auto first = BundleInstall::begin(bundle_);
    ASSERT_TRUE(std::holds_alternative<BundleInstall>(first));
    first_staging = std::get<BundleInstall>(first).staging();
    {
      auto second = BundleInstall::begin(bundle_);
      ASSERT_TRUE(std::holds_alternative<BundleInstall>(second));
      EXPECT_NE(std::get<BundleInstall>(second).staging(), first_staging);
      EXPECT_TRUE(fs::is_directory(first_staging));
    }
    EXPECT_TRUE(fs::is_directory(first_staging));
    EXPECT_EQ(beside().size(), 2u);
  }
  EXPECT_FALSE(fs::exists(first_staging));
  expect_old_bundle_whole();
}

// The install in a child process that ends itself with SIGKILL at its `kill_at`-th
// step (0: never). Each step the child passes is written to `steps_fd` as one byte.
namespace kill_test {
int kill_at = 0;
int steps_seen = 0;
int steps_fd = -1;

void on_step(bundle_install_testing::InstallStep step) {
  const char byte = static_cast<char>(step);
  (void)!::write(steps_fd, &byte, 1);
  if (++steps_seen == kill_at) ::raise(SIGKILL);
}
}  // namespace kill_test

struct ChildRun {
  int status = 0;
  std::vector<bundle_install_testing::InstallStep> steps;
};

ChildRun install_in_child(const std::string& archive, const fs::path& bundle, int kill_at) {
  int pipe_fds[2];
  EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    kill_test::kill_at = kill_at;
    kill_test::steps_fd = pipe_fds[1];
    bundle_install_testing::set_install_step_hook(kill_test::on_step);
    auto error = install_bundle_archive(archive, bundle, "vantrel");
    ::_exit(error ? 1 : 0);
  }
  ::close(pipe_fds[1]);
  ChildRun run;
  char byte = 0;
  while (::read(pipe_fds[0], &byte, 1) == 1) {
    run.steps.push_back(static_cast<bundle_install_testing::InstallStep>(byte));
  }
  ::close(pipe_fds[0]);
  while (::waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
  }
  return run;
}

TEST_F(UpdaterInstall, AKillAtAnyStepLeavesAWholeBundleAndTheNextInstallTidiesUp) {
  using bundle_install_testing::InstallStep;
  const auto entries = testing::good_bundle_entries();
  const std::string archive = make_tar_gz(entries);
  const auto new_tree = tree_of(entries, "Vantrel.app");

  // A stale folder from before, so that its removal is among the steps as well.
  testing::write_bundle(bundle_.parent_path() / ".Vantrel.app.update-Stale1" / "previous.app",
                        "stale");
  const ChildRun whole = install_in_child(archive, bundle_, 0);
  ASSERT_TRUE(WIFEXITED(whole.status) && WEXITSTATUS(whole.status) == 0);
  ASSERT_EQ(tree_of(bundle_), new_tree);
  const auto swapped = std::find(whole.steps.begin(), whole.steps.end(), InstallStep::kSwapped);
  ASSERT_NE(swapped, whole.steps.end());
  const std::size_t swap_step = static_cast<std::size_t>(swapped - whole.steps.begin()) + 1;
  EXPECT_EQ(whole.steps.back(), InstallStep::kDone);
  ASSERT_GT(whole.steps.size(), 20u);

  for (std::size_t k = 1; k <= whole.steps.size(); ++k) {
    SCOPED_TRACE("killed at step " + std::to_string(k) + " of " +
                 std::to_string(whole.steps.size()));
    fs::remove_all(bundle_);
    testing::write_bundle(bundle_, "old");
    testing::write_bundle(bundle_.parent_path() / ".Vantrel.app.update-Stale1" / "previous.app",
                          "stale");

    const ChildRun killed = install_in_child(archive, bundle_, static_cast<int>(k));
    ASSERT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGKILL);
    ASSERT_EQ(killed.steps.size(), k);
    ASSERT_TRUE(fs::is_directory(fs::symlink_status(bundle_))) << "no bundle at its path";
    if (k < swap_step) {
      EXPECT_EQ(tree_of(bundle_), old_tree_);
      EXPECT_EQ(run_bundle(), "old\n");
    } else {
      EXPECT_EQ(tree_of(bundle_), new_tree);
      EXPECT_EQ(run_bundle(), "new\n");
    }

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
