// Language detection, lookups and the once-only build of the language state.
#include "localisation/i18n.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "platform/system_probes_testing.h"
#include "tests/support/temp_dir.h"

namespace vantrel {
namespace {

using system_probes_testing::FakeSystemProbes;
using testing::ScopedEnv;

// For its lifetime, the system's list of preferred languages is `output`, or, with
// none, the program that prints it cannot run. Counts how often it is asked.
class FakePreferredLanguages {
 public:
  // Installs probes whose language program returns `output`, or an error when there is none. The
  // lambda holds its own share of the counter, so the count works through the installed probes.
  explicit FakePreferredLanguages(std::optional<std::string> output)
      : calls_(std::make_shared<std::atomic<int>>(0)) {
    auto fake = std::make_shared<FakeSystemProbes>();
    fake->preferred_languages_output = [output = std::move(output),
                                        calls = calls_]() -> Result<std::string> {
      calls->fetch_add(1);
      if (!output) return Error{"cannot run"};
      return *output;
    };
    // Keeps the probes that were in place so the destructor can put them back.
    previous_ = system_probes_testing::set_system_probes(std::move(fake));
  }
  ~FakePreferredLanguages() { system_probes_testing::set_system_probes(previous_); }
  // Copying is deleted so that only one object restores the previous probes.
  FakePreferredLanguages(const FakePreferredLanguages&) = delete;
  FakePreferredLanguages& operator=(const FakePreferredLanguages&) = delete;
  int calls() const { return calls_->load(); }

 private:
  std::shared_ptr<std::atomic<int>> calls_;
  std::shared_ptr<const FakeSystemProbes> previous_;
};

struct DetectionCase {
  const char* name;
  // nullopt means the language program cannot run, which is the same as the fake's "cannot run"
  // error.
  std::optional<std::string> defaults_output;
  std::optional<std::string> lang;
  const char* expected;
};

// Makes gtest print a failing case by its name rather than by its raw bytes.
void PrintTo(const DetectionCase& c, std::ostream* os) { *os << c.name; }

class Detection : public ::testing::TestWithParam<DetectionCase> {};

TEST_P(Detection, PicksTheFirstSourceThatNamesABundle) {
  const DetectionCase& c = GetParam();
  FakePreferredLanguages defaults(c.defaults_output);
  ScopedEnv lang("LANG", c.lang);
  I18nState state = init_i18n(builtin_bundles());
  EXPECT_EQ(state.current, c.expected);
  EXPECT_EQ(state.default_code, "en");
  EXPECT_EQ(state.bundles.size(), 10u);
}

// The preferred-language list wins over LANG only when one of its lines names a bundle. In
// UpperCaseTagMatchesNoBundle, "EN-US" matches nothing, so it_IT.UTF-8 gives "it".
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

// Case names become test names, so each must be unique and made of identifier characters.
INSTANTIATE_TEST_SUITE_P(Cases, Detection, ::testing::ValuesIn(kDetectionCases),
                         [](const ::testing::TestParamInfo<DetectionCase>& p) {
                           return std::string(p.param.name);
                         });

// On Linux there is no list of preferred languages: LANG decides.
TEST(Detection, WithoutAFakeLangDecides) {
  ScopedEnv lang("LANG", std::string("de_DE.UTF-8"));
  EXPECT_EQ(init_i18n(builtin_bundles()).current, "de");
}

// A single line is read on its own: a quoted tag gives its bundle code, while a bare parenthesis
// or a lone quote gives nothing.
TEST(Detection, LinesOfTheDefaultsOutput) {
  I18nState state = init_i18n(builtin_bundles());
  EXPECT_EQ(language_from_defaults_output("  \"zh-Hans-CN\"", state), "zh");
  EXPECT_EQ(language_from_defaults_output(")", state), std::nullopt);
  EXPECT_EQ(language_from_defaults_output("\"", state), std::nullopt);
}

TEST(Bundles, ABundleThatDoesNotParseIsReportedAndLeftOut) {
  FakePreferredLanguages defaults(std::nullopt);
  ScopedEnv lang("LANG", std::string("de_DE.UTF-8"));
  // German has a trailing comma, French a non-string value, Italian text after the object, and
  // Spanish a repeated key, which parses with the later value winning. Only en and es survive.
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
  // Exactly three line feeds means nothing but the three failure lines reached stderr.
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
  // Only a flat object of strings is accepted; arrays and nested objects fail.
  EXPECT_FALSE(parse_string_map("[\"a\"]").ok());
  EXPECT_FALSE(parse_string_map("{\"a\": {\"b\": \"c\"}}").ok());
}

// The global state lives once per process, so these run in a child of their own.
TEST(GlobalState, LookupsFallBackToEnglishThenTheKey) {
  // The first lookup builds the state from the fake probes and LANG. An unknown code such as "xx"
  // lands on English, and "DE" does not select German.
  EXPECT_EXIT(
      {
        FakePreferredLanguages defaults(std::nullopt);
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
  EXPECT_EXIT(
      {
        FakePreferredLanguages defaults(std::string("(\n  \"ko-KR\"\n)\n"));
        std::atomic<int> go{0};
        std::vector<std::string> seen(8);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < seen.size(); ++i) {
          // Each thread spins until go is set, so the first calls start as close together as
          // possible.
          threads.emplace_back([&, i] {
            while (go.load() == 0) {
            }
            // Even threads ask for the language and odd threads translate. Either one can be the
            // call that builds the state.
            seen[i] = (i % 2 == 0) ? current_language() : t("quit");
          });
        }
        go.store(1);
        for (auto& th : threads) th.join();
        bool ok = defaults.calls() == 1;
        for (std::size_t i = 0; i < seen.size(); ++i) {
          ok = ok && seen[i] == ((i % 2 == 0) ? "ko" : "종료");
        }
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vantrel
