// Unpacking update archives and swapping the bundle, without the network.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "platform/linux/bundle_install.h"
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

// A folder holding an installed bundle whose executable prints "old".
class UpdaterInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    write_test_file(bundle_ / "Contents/MacOS/vantrel", "#!/bin/sh\necho old\n");
    fs::permissions(bundle_ / "Contents/MacOS/vantrel", fs::perms(0755));
    write_test_file(bundle_ / "Contents/Info.plist", "<plist>old</plist>\n");
    write_test_file(bundle_ / "Contents/Resources/old-only.txt", "only in the old version");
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
  write_test_file(source / "Contents/MacOS/vantrel", "#!/bin/sh\necho new\n");
  fs::permissions(source / "Contents/MacOS/vantrel", fs::perms(0755));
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
        UnsafeCase{
            "no_executable",
            {tar_dir("Vantrel.app/"), tar_file("Vantrel.app/Contents/MacOS/other", "", 0755)},
            "has no executable",
            true},
        UnsafeCase{"executable_not_executable",
                   {tar_file("Vantrel.app/Contents/MacOS/vantrel", "#!/bin/sh\n", 0644)},
                   "has no executable",
                   true},
        UnsafeCase{"unpacks_too_large",
                   {tar_file("Vantrel.app/Contents/big", std::string(4096, 'x'))},
                   "unpacks to more than 4000 bytes",
                   false,
                   UnpackLimits{4000, 100}},
        UnsafeCase{"too_many_entries", {}, "more than 3 entries", false, UnpackLimits{1 << 20, 3}}),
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

// The swap's renames in order: old bundle aside, new bundle in, (on failure) old back.
struct SwapCase {
  const char* name;
  std::set<int> failing;  // which renames fail, counted from 1
};

void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.name; }

class UpdaterSwapFailure : public UpdaterInstall, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(UpdaterSwapFailure, LeavesTheOldBundleRunnable) {
  int calls = 0;
  SwapOps ops;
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
  SwapOps ops;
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

TEST_F(UpdaterInstall, ABundleThatIsNotAFolderIsNotTouched) {
  const fs::path missing = dir_.path() / "Applications" / "Missing.app";
  auto error =
      install_bundle_archive(make_tar_gz(testing::good_bundle_entries()), missing, "vantrel");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->type, "Install");
  expect_old_bundle_whole();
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
