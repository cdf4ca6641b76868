// Language detection, lookups and the once-only build of the language state.
#include "localisation/i18n.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/env.h"
#include "tests/support/temp_dir.h"

namespace vantrel {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_test_file;

// Whether /usr/bin is the private, writable folder of the test program's own mount
// namespace (tests/support/private_usr_bin.sh runs the program so under ctest).
bool private_usr_bin() {
  const auto dir = env_var_os("VANTREL_PRIVATE_USR_BIN");
  struct stat ours {};
  struct stat usr_bin {};
  return dir && ::stat(dir->c_str(), &ours) == 0 && ::stat("/usr/bin", &usr_bin) == 0 &&
         ours.st_dev == usr_bin.st_dev && ours.st_ino == usr_bin.st_ino;
}

#define REQUIRE_PRIVATE_USR_BIN() \
  if (!private_usr_bin()) GTEST_SKIP() << "needs a private /usr/bin (run through ctest)"

// Puts a stand-in at /usr/bin/defaults that prints `output`, or, with none, makes sure
// there is no such program at all.
class FakeDefaults {
 public:
  explicit FakeDefaults(const std::optional<std::string>& output, bool hang = false)
      : runs_env_("FAKE_DEFAULTS_RUNS", (dir_.path() / "runs").string()),
        output_env_("FAKE_DEFAULTS_OUTPUT", (dir_.path() / "defaults.out").string()),
        hang_env_("FAKE_DEFAULTS_HANG", hang ? std::optional<std::string>("1") : std::nullopt) {
    std::filesystem::remove(kProgram);
    if (!output && !hang) return;
    write_test_file(dir_.path() / "defaults.out", output.value_or(""));
    std::filesystem::copy_file(VANTREL_FAKE_DEFAULTS, kProgram);
  }
  ~FakeDefaults() {
    std::error_code ec;
    std::filesystem::remove(kProgram, ec);
  }
  std::string runs() const {
    std::error_code ec;
    if (!std::filesystem::exists(dir_.path() / "runs", ec)) return "";
    std::string text;
    for (const auto& line : testing::lines_of(testing::read_test_file(dir_.path() / "runs"))) {
      text += line.substr(0, line.find(' ')) + "\n";
    }
    return text;
  }
  // The process ids of the stand-in's runs.
  std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    std::error_code ec;
    if (!std::filesystem::exists(dir_.path() / "runs", ec)) return out;
    for (const auto& line : testing::lines_of(testing::read_test_file(dir_.path() / "runs"))) {
      out.push_back(static_cast<pid_t>(std::stol(line.substr(line.find(' ') + 1))));
    }
    return out;
  }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  static constexpr const char* kProgram = "/usr/bin/defaults";
  TempDir dir_;
  ScopedEnv runs_env_;
  ScopedEnv output_env_;
  ScopedEnv hang_env_;
};

struct DetectionCase {
  const char* name;
  std::optional<std::string> defaults_output;
  std::optional<std::string> lang;
  const char* expected;
};

class Detection : public ::testing::TestWithParam<DetectionCase> {};

TEST_P(Detection, PicksTheFirstSourceThatNamesABundle) {
  REQUIRE_PRIVATE_USR_BIN();
  const DetectionCase& c = GetParam();
  FakeDefaults defaults(c.defaults_output);
  ScopedEnv lang("LANG", c.lang);
  I18nState state = init_i18n(builtin_bundles());
  EXPECT_EQ(state.current, c.expected);
  EXPECT_EQ(state.default_code, "en");
  EXPECT_EQ(state.bundles.size(), 10u);
}

const DetectionCase kDetectionCases[] = {
    {"QuotedScriptAndRegion", "(\n    \"zh-Hans-CN\"\n)\n", "de_DE.UTF-8", "zh"},
    {"QuotedRegion", "(\n    \"pt-BR\"\n)\n", std::nullopt, "pt"},
    {"QuotedPlain", "(\n    \"en\"\n)\n", "de_DE.UTF-8", "en"},
    {"TrailingCommaYieldsNothing", "(\n    \"de-DE\",\n)\n", std::nullopt, "en"},
    {"UnquotedYieldsNothing", "(\n    fr\n)\n", std::nullopt, "en"},
    {"EmptyQuotesYieldNothing", "(\n    \"\"\n)\n", std::nullopt, "en"},
    {"UpperCaseTagMatchesNoBundle", "(\n    \"EN-US\"\n)\n", "it_IT.UTF-8", "it"},
    {"FirstMatchWins", "(\n    \"xx-YY\"\n    \"fr-CA\"\n    \"de\"\n)\n", std::nullopt, "fr"},
    {"CrLfLinesAndLastLineWithoutNewline", "(\r\n  \"ja-JP\"\r\n)", std::nullopt, "ja"},
    {"UnicodeSpacesAreTrimmed", "(\n\xC2\xA0\"ko-KR\"\xE3\x80\x80\n)\n", std::nullopt, "ko"},
    {"NotUtf8FallsToLang", "(\n  \"ru\xFF\"\n)\n", "es_ES.UTF-8", "es"},
    {"DefaultsMissingLangGerman", std::nullopt, "de_DE.UTF-8", "de"},
    {"LangC", std::nullopt, "C", "en"},
    {"LangEmpty", std::nullopt, "", "en"},
    {"LangWithoutUnderscore", std::nullopt, "fr.UTF-8", "en"},
    {"LangAbsent", std::nullopt, std::nullopt, "en"},
    {"NothingUsableFromDefaultsThenLang", "(\n)\n", "ru_RU.UTF-8", "ru"},
};

INSTANTIATE_TEST_SUITE_P(Cases, Detection, ::testing::ValuesIn(kDetectionCases),
                         [](const ::testing::TestParamInfo<DetectionCase>& p) {
                           return std::string(p.param.name);
                         });

TEST(Detection, AProbeThatNeverAnswersIsKilledAndCountsAsNoAnswer) {
  REQUIRE_PRIVATE_USR_BIN();
  FakeDefaults defaults(std::nullopt, /*hang=*/true);
  ScopedEnv lang("LANG", std::string("de_DE.UTF-8"));
  I18nState state = init_i18n(builtin_bundles());
  EXPECT_EQ(state.current, "de");
  const std::vector<pid_t> pids = defaults.pids();
  ASSERT_EQ(pids.size(), 1u) << "the stand-in never ran";
  // Killed and reaped: not even a zombie is left.
  EXPECT_EQ(::kill(pids[0], 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(Detection, AFloodOfOutputIsCutOffAndCountsAsNoAnswer) {
  REQUIRE_PRIVATE_USR_BIN();
  // A usable first line, then more than any list of languages can be.
  FakeDefaults defaults("(\n  \"fr\"\n" + std::string(1024 * 1024, ' ') + ")\n");
  ScopedEnv lang("LANG", std::string("de_DE.UTF-8"));
  EXPECT_EQ(init_i18n(builtin_bundles()).current, "de");
}

TEST(Detection, AProgramNamedDefaultsOnPathIsNeverRun) {
  REQUIRE_PRIVATE_USR_BIN();
  FakeDefaults none(std::nullopt);
  TempDir on_path;
  std::filesystem::copy_file(VANTREL_FAKE_DEFAULTS, on_path.path() / "defaults");
  write_test_file(none.dir() / "defaults.out", "(\n  \"ja\"\n)\n");
  // Also an empty entry, which means the current folder.
  ScopedEnv path("PATH", on_path.path().string() + "::/usr/bin:/bin");
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(on_path.path());
  ScopedEnv lang("LANG", std::string("it_IT.UTF-8"));
  const std::string current = init_i18n(builtin_bundles()).current;
  std::filesystem::current_path(cwd);
  EXPECT_EQ(current, "it");
  EXPECT_EQ(none.runs(), "");
}

TEST(Detection, LinesOfTheDefaultsOutput) {
  I18nState state = init_i18n(builtin_bundles());
  EXPECT_EQ(language_from_defaults_output("  \"zh-Hans-CN\"", state), "zh");
  EXPECT_EQ(language_from_defaults_output(")", state), std::nullopt);
  EXPECT_EQ(language_from_defaults_output("\"", state), std::nullopt);
}

TEST(Bundles, ABundleThatDoesNotParseIsReportedAndLeftOut) {
  REQUIRE_PRIVATE_USR_BIN();
  FakeDefaults defaults(std::nullopt);
  ScopedEnv lang("LANG", std::string("de_DE.UTF-8"));
  const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {"en", R"({"quit": "Quit", "only_en": "English"})"},
      {"de", R"({"quit": "Beenden",})"},
      {"fr", R"({"quit": 3})"},
      {"it", R"({"quit": "Esci"} x)"},
      {"es", R"({"quit": "Salir", "quit": "Cerrar"})"},
  };
  ::testing::internal::CaptureStderr();
  I18nState state = init_i18n(table);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(state.current, "en") << "the German bundle is gone, so LANG names none";
  EXPECT_EQ(state.bundles.size(), 2u);
  EXPECT_EQ(state.bundles.at("es").messages.at("quit"), "Cerrar");
  // One line per failed bundle, in table order.
  auto de = err.find("⚠️ Failed to parse i18n bundle 'de': ");
  auto fr = err.find("⚠️ Failed to parse i18n bundle 'fr': ");
  auto it = err.find("⚠️ Failed to parse i18n bundle 'it': ");
  ASSERT_NE(de, std::string::npos) << err;
  ASSERT_NE(fr, std::string::npos) << err;
  ASSERT_NE(it, std::string::npos) << err;
  EXPECT_LT(de, fr);
  EXPECT_LT(fr, it);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3);
  EXPECT_NE(err.find("at line 1 column"), std::string::npos) << err;
}

TEST(ParseStringMap, ErrorsCarryLineAndColumn) {
  auto bad = parse_string_map("{\n  \"a\": \"x\",\n  oops\n}");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find(" at line 3 column "), std::string::npos) << bad.error();
  auto fine = parse_string_map(" \r\n\t{\"a\": \"x\"}\n ");
  ASSERT_TRUE(fine.ok()) << fine.error();
  EXPECT_EQ(fine->at("a"), "x");
  EXPECT_FALSE(parse_string_map("[\"a\"]").ok());
  EXPECT_FALSE(parse_string_map("{\"a\": {\"b\": \"c\"}}").ok());
}

// The global state lives once per process, so these run in a child of their own.
TEST(GlobalState, LookupsFallBackToEnglishThenTheKey) {
  REQUIRE_PRIVATE_USR_BIN();
  EXPECT_EXIT(
      {
        FakeDefaults defaults(std::nullopt);
        ScopedEnv lang("LANG", std::string("de_DE.UTF-8"));
        bool ok = current_language() == "de" && t("quit") == "Beenden" &&
                  t("no_such_key") == "no_such_key";
        set_language("fr");
        ok = ok && current_language() == "fr" && t("quit") == "Quitter";
        set_language("xx");
        ok = ok && current_language() == "en" && t("quit") == "Quit";
        set_language("DE");
        ok = ok && current_language() == "en";
        set_language("ja");
        ok = ok && t("closed_apps") == "{count}個のアプリを終了しました。";
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(GlobalState, ConcurrentFirstCallsBuildOnce) {
  REQUIRE_PRIVATE_USR_BIN();
  EXPECT_EXIT(
      {
        FakeDefaults defaults(std::string("(\n  \"ko-KR\"\n)\n"));
        std::atomic<int> go{0};
        std::vector<std::string> seen(8);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < seen.size(); ++i) {
          threads.emplace_back([&, i] {
            while (go.load() == 0) {
            }
            seen[i] = (i % 2 == 0) ? current_language() : t("quit");
          });
        }
        go.store(1);
        for (auto& th : threads) th.join();
        bool ok = defaults.runs() == "run\n";
        for (std::size_t i = 0; i < seen.size(); ++i) {
          ok = ok && seen[i] == ((i % 2 == 0) ? "ko" : "종료");
        }
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vantrel
