/*
 * Tests the install id: the hex and UUID formatting of raw bytes, and load_or_create_install_id.
 * That function reads a telemetry-id file in a data directory, keeps its content when valid, and
 * otherwise writes a new lowercase version 4 id. It falls back to an ephemeral id when there is no
 * directory or the id cannot be stored. Other cases plant files at the writer's temporary names
 * and check that the id is still stored. The configuration cell and the signature state are
 * written once per process, so their checks run in death-test children that start with neither
 * set.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "platform/fs.h"
#include "telemetry/config.h"
#include "telemetry/signature.h"
#include "tests/support/hostile_files.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/telemetry/child_check.h"

namespace vantrel {
namespace {

using testing::names_in;
using testing::read_test_file;
using testing::TempDir;
using testing::write_test_file;

// A well-formed id, used as stored file content and as the id for configurations set in children.
constexpr const char* kValidId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// is_valid_install_id also accepts upper case, as the StoredId cases show. On top of it, this
// requires lowercase hex, the version digit 4 at index 14 and a variant digit of 8, 9, a or b at
// index 19, which are fixed places in the 8-4-4-4-12 layout.
bool is_new_style_id(const std::string& id) {
  if (!is_valid_install_id(id)) return false;
  for (char c : id) {
    if (c >= 'A' && c <= 'F') return false;
  }
  // The indexing stays in range because a valid id has exactly 36 characters: the 35- and
  // 37-character cases are rejected.
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST(HexLower, WritesTwoLowerCaseDigitsPerByte) {
  const std::uint8_t bytes[] = {0, 171, 255};
  // Bytes 0, 171 and 255 become "00", "ab" and "ff". An empty span gives an empty string.
  EXPECT_EQ(hex_lower(bytes), "00abff");
  EXPECT_EQ(hex_lower(std::span<const std::uint8_t>()), "");
}

TEST(NewTelemetryId, IsALowerCaseVersion4Uuid) {
  std::set<std::string> seen;
  // Each of the 2000 ids must be new style, and the set must end with 2000 entries, so a single
  // repeat fails the test.
  for (int i = 0; i < 2000; ++i) {
    std::string id = new_telemetry_id();
    ASSERT_TRUE(is_new_style_id(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(TelemetryIdFromBytes, SetsTheVersionAndVariantBits) {
  std::array<std::uint8_t, 16> zeros{};
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xFF);
  // The version and variant bits are forced whatever the input. All-zero bytes give 4 and 8 in
  // those places; all-0xFF bytes give 0x4F and 0xBF, written as "4fff" and "bfff".
  EXPECT_EQ(telemetry_id_from_bytes(zeros), "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(telemetry_id_from_bytes(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
}

TEST(ClockIdBytes, HoldSecondsAboveTheNanosecondsLittleEndian) {
  using std::chrono::system_clock;
  auto at = system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(0x01020304) + std::chrono::nanoseconds(0x0A0B0C)));
  // Bytes 0 to 3 hold the nanoseconds 0x0A0B0C little-endian with a zero high byte. Bytes 4 to 7
  // hold the seconds 0x01020304 little-endian, and the rest stay zero.
  std::array<std::uint8_t, 16> expected{0x0C, 0x0B, 0x0A, 0, 0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(clock_id_bytes(at), expected);
  // A time before the epoch gives sixteen zero bytes rather than wrapped values.
  EXPECT_EQ(clock_id_bytes(system_clock::time_point(-std::chrono::seconds(5))),
            (std::array<std::uint8_t, 16>{}));
  // Byte 6, which is 0x02, becomes 0x42 under the version mask, giving "4201". Zero byte 8 becomes
  // 0x80, giving "8000".
  EXPECT_EQ(telemetry_id_from_bytes(clock_id_bytes(at)), "0c0b0a00-0403-4201-8000-000000000000");
}

// One stored-file scenario, named for the test output.
struct StoredIdCase {
  const char* name;
  std::optional<std::string> content;  // none: no file
  // The id that must be used; empty: a new one.
  std::string kept;
};

class StoredId : public ::testing::TestWithParam<StoredIdCase> {};

// A valid file is used as it stands, and an invalid or missing one is replaced by a new id.
TEST_P(StoredId, IsUsedWhenValidAndReplacedOtherwise) {
  const StoredIdCase& c = GetParam();
  TempDir home;
  const auto dir = home.path() / "data";
  const auto file = dir / "telemetry-id";
  if (c.content) write_test_file(file, *c.content);

  InstallId got = load_or_create_install_id(dir);

  EXPECT_FALSE(got.ephemeral);
  if (!c.kept.empty()) {
    // Surrounding blanks are trimmed from the id, but the file keeps them. Upper and mixed case
    // ids are returned unchanged.
    EXPECT_EQ(got.id, c.kept);
    EXPECT_EQ(read_test_file(file), *c.content) << "a valid file is never rewritten";
  } else {
    EXPECT_TRUE(is_new_style_id(got.id)) << got.id;
    // The new id is written alone, without a trailing newline.
    EXPECT_EQ(read_test_file(file), got.id);
  }
  // Only the id file may remain, so any temporary file used while writing must be gone.
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"telemetry-id"}) << "nothing else is left";
}

// Blanks around an id are ignored and case is kept. Wrong length, a misplaced dash, a non-hex
// letter, bytes that are not UTF-8, the non-ASCII digit case and braces all lead to a new id.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoredId,
    ::testing::Values(
        StoredIdCase{"valid", std::string(kValidId), kValidId},
        StoredIdCase{"trailing_newline", std::string(kValidId) + "\n", kValidId},
        StoredIdCase{"surrounding_blanks", "  \t" + std::string(kValidId) + "  ", kValidId},
        StoredIdCase{"upper_case", "0F8FAD5B-D9CB-469F-A165-70867728950E",
                     "0F8FAD5B-D9CB-469F-A165-70867728950E"},
        StoredIdCase{"mixed_case", "0f8FAD5b-d9cb-469F-a165-70867728950E",
                     "0f8FAD5b-d9cb-469F-a165-70867728950E"},
        StoredIdCase{"missing", std::nullopt, ""}, StoredIdCase{"empty", "", ""},
        StoredIdCase{"35_chars", std::string(kValidId).substr(1), ""},
        StoredIdCase{"37_chars", std::string(kValidId) + "0", ""},
        StoredIdCase{"dash_misplaced", "0f8fad5bd-9cb-469f-a165-70867728950e", ""},
        StoredIdCase{"no_dashes_but_36", "0f8fad5b0d9cb0469f0a165070867728950e", ""},
        StoredIdCase{"letter_g", "0f8fad5b-d9cb-469f-a165-70867728950g", ""},
        StoredIdCase{"not_utf8", "\xff\xfe" + std::string(kValidId).substr(2), ""},
        StoredIdCase{"non_ascii_digit", "0f8fad5b-d9cb-469f-a165-7086772895\xd9\xa0", ""},
        StoredIdCase{"braces", "{0f8fad5b-d9cb-469f-a165-70867728950}", ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Every missing parent directory is created before the id is written.
TEST(StoredId, MissingDirectoryIsCreatedWithItsParents) {
  TempDir home;
  const auto dir = home.path() / "Library" / "Application Support" / "com.vantrel.app";
  InstallId got = load_or_create_install_id(dir);
  EXPECT_FALSE(got.ephemeral);
  EXPECT_EQ(read_test_file(dir / "telemetry-id"), got.id);
}

TEST(StoredId, WithoutAHomeDirectoryTheIdIsEphemeralAndNothingIsWritten) {
  // With no directory, each call returns a fresh ephemeral id, so two calls differ.
  InstallId first = load_or_create_install_id(std::nullopt);
  InstallId second = load_or_create_install_id(std::nullopt);
  EXPECT_TRUE(first.ephemeral);
  EXPECT_TRUE(is_new_style_id(first.id));
  EXPECT_NE(first.id, second.id);
}

TEST(StoredId, UnwritableDataDirectoryGivesAnEphemeralIdEachRun) {
  TempDir home;
  // A regular file where the directory should be: creating it fails, also for root.
  write_test_file(home.path() / "data", "not a directory");
  // Creating the directory fails, so each call returns a different ephemeral id and the blocking
  // file is left untouched.
  InstallId first = load_or_create_install_id(home.path() / "data");
  InstallId second = load_or_create_install_id(home.path() / "data");
  EXPECT_TRUE(first.ephemeral);
  EXPECT_TRUE(second.ephemeral);
  EXPECT_NE(first.id, second.id);
  EXPECT_EQ(read_test_file(home.path() / "data"), "not a directory");
}

TEST(StoredId, FailedRenameGivesAnEphemeralIdAndLeavesNoTemporaryFile) {
  TempDir home;
  const auto dir = home.path() / "data";
  // A non-empty directory in the id file's place: reading it fails and so does the rename.
  write_test_file(dir / "telemetry-id" / "keep", "x");
  InstallId got = load_or_create_install_id(dir);
  EXPECT_TRUE(got.ephemeral);
  // Exactly one entry, the planted directory, remains, so the temporary file written before the
  // failed rename was removed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(StoredId, IsStoredWhateverStandsAtATemporaryName) {
  // Every kind of planted file is tried at every temporary name, and each run uses a fresh home.
  for (const auto& c : testing::planted_temporary_cases()) {
    for (const auto which : testing::kTemporaryNames) {
      SCOPED_TRACE(std::string(c.name) + " at the " + testing::temporary_name_text(which));
      TempDir home;
      const auto dir = home.path() / "data";
      std::filesystem::create_directories(dir);
      const auto at = testing::temporary_name_path(dir / "telemetry-id", which);
      testing::make_hostile_file(at, c.kind, kValidId);
      InstallId got = load_or_create_install_id(dir);
      EXPECT_FALSE(got.ephemeral);
      EXPECT_EQ(read_test_file(dir / "telemetry-id"), got.id);
      // A second load must return the stored id rather than create another one.
      EXPECT_EQ(load_or_create_install_id(dir).id, got.id) << "the next start keeps it";
    }
  }
}

// Runs only inside a death-test child, because the configuration is published once per process.
// The first two checks confirm that the child starts with nothing set.
void init_telemetry_in_child() {
  TempDir home;
  {
    CHILD_CHECK(telemetry_config() == nullptr);
    CHILD_CHECK(!persistent_distinct_id());
    ::setenv("HOME", home.path().c_str(), 1);
    init_telemetry("com.vantrel.app", "0.4.19");
    const TelemetryConfig* config = telemetry_config();
    CHILD_CHECK(config != nullptr);
    CHILD_CHECK(config->app_version == "0.4.19");
    CHILD_CHECK(config->channel == "desktop");
    CHILD_CHECK(!config->id_ephemeral);
    const auto file =
        home.path() / "Library" / "Application Support" / "com.vantrel.app" / "telemetry-id";
    CHILD_CHECK(read_test_file(file) == config->distinct_id);
    CHILD_CHECK(persistent_distinct_id() == config->distinct_id);

    // A second record is discarded.
    CHILD_CHECK(!set_telemetry_config(TelemetryConfig{kValidId, "9.9.9", "desktop", true}));
    CHILD_CHECK(telemetry_config() == config);
    CHILD_CHECK(config->app_version == "0.4.19");

    // On Linux the check cannot run and settles on "unknown".
    for (int i = 0; i < 500 && !signed_state(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    CHILD_CHECK(signed_state() == SignedState::Unknown);
    // The state is written once, so a later set is refused and Unknown remains.
    CHILD_CHECK(!set_signed_state(SignedState::Signed));
    CHILD_CHECK(signed_state() == SignedState::Unknown);
  }
}

TEST(TelemetryConfigCell, InitTelemetryPublishesOnceAndStartsTheSignatureCheck) {
  // The child exits with 0 only if every CHILD_CHECK passed, because any failure ends it with
  // status 1.
  EXPECT_EXIT(
      {
        init_telemetry_in_child();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(TelemetryConfigCell, EphemeralIdIsNotPersistent) {
  EXPECT_EXIT(
      {
        CHILD_CHECK(set_telemetry_config(TelemetryConfig{kValidId, "0.4.19", "desktop", true}));
        CHILD_CHECK(!persistent_distinct_id());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vantrel
