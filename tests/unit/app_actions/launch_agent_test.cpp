/*
 * Tests LaunchAgentAutostart, which makes the program start at login through a property list in
 * HOME/Library/LaunchAgents, named after its label. plist() renders the text, and enable checks
 * the app path before writing that text. disable removes the file, and is_enabled reports whether
 * it is there. The file tests each run under a temporary HOME that has a Library folder and an
 * empty file at bin/vantrel to serve as the app path.
 */
#include "app/launch_agent.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vantrel {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// The label fills the Label string, the app path is the single ProgramArguments entry, and
// RunAtLoad is true.
TEST(LaunchAgentPlist, TextByteForByte) {
  LaunchAgentAutostart agent("Vantrel", "/Applications/Vantrel.app/Contents/MacOS/vantrel");
  EXPECT_EQ(agent.plist(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "  <dict>\n"
            "  <key>Label</key>\n"
            "  <string>Vantrel</string>\n"
            "  <key>ProgramArguments</key>\n"
            "  <array><string>/Applications/Vantrel.app/Contents/MacOS/vantrel</string></array>\n"
            "  <key>RunAtLoad</key>\n"
            "  <true/>\n"
            "  </dict>\n"
            "</plist>");
}

// &, < and > are escaped as entities, while quotes and apostrophes stay literal. Extra arguments
// follow the app path in order, and an empty argument still gets its own empty string element.
TEST(LaunchAgentPlist, NameAndArgumentsAreCharacterData) {
  LaunchAgentAutostart agent("A&B <x>", "/opt/it's \"q\"/a&b", {"--x=<1>", ""});
  const std::string text = agent.plist();
  EXPECT_NE(text.find("  <string>A&amp;B &lt;x&gt;</string>\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  <array><string>/opt/it's \"q\"/a&amp;b</string>"
                      "<string>--x=&lt;1&gt;</string><string></string></array>\n"),
            std::string::npos)
      << text;
}

class LaunchAgentFiles : public ::testing::Test {
 protected:
  // Library exists but LaunchAgents does not, so enable has to make that last folder; bin/vantrel
  // exists so the path check passes.
  LaunchAgentFiles() : home_env_("HOME", home_.path().string()) {
    std::filesystem::create_directories(home_.path() / "Library");
    testing::write_test_file(home_.path() / "bin" / "vantrel", "");
  }
  std::filesystem::path agent_file() const {
    return home_.path() / "Library/LaunchAgents/Vantrel.plist";
  }
  TempDir home_;
  ScopedEnv home_env_;
};

// disable with no file is a success, and so is enabling twice; after disable, is_enabled reads
// false again.
TEST_F(LaunchAgentFiles, EnableWritesDisableRemoves) {
  LaunchAgentAutostart agent("Vantrel", (home_.path() / "bin" / "vantrel").string());
  EXPECT_EQ(*agent.is_enabled(), false);
  EXPECT_TRUE(agent.disable().ok()) << "no file: a success without change";
  ASSERT_TRUE(agent.enable().ok());
  EXPECT_EQ(*agent.is_enabled(), true);
  EXPECT_EQ(testing::read_test_file(agent_file()), agent.plist());
  ASSERT_TRUE(agent.enable().ok()) << "enabling twice rewrites the same file";
  ASSERT_TRUE(agent.disable().ok());
  EXPECT_FALSE(std::filesystem::exists(agent_file()));
  EXPECT_EQ(*agent.is_enabled(), false);
}

// Every rejected path leaves neither the file nor the LaunchAgents folder, so validation runs
// before anything is created. Error texts show the path with invalid bytes replaced. When a path
// both fails to exist and is not UTF-8, the "doesn't exist" message is the one given.
TEST_F(LaunchAgentFiles, EnableErrors) {
  // A folder whose name is not UTF-8, and another at the name it would have with that
  // byte replaced: the property list could name only the second.
  const std::string not_utf8 = (home_.path() / "caf\xe9").string();
  const std::string replaced = (home_.path() / "caf\xef\xbf\xbd").string();
  testing::write_test_file(not_utf8 + "/vantrel", "");
  testing::write_test_file(replaced + "/vantrel", "");
  const struct {
    const char* name;
    std::string path;
    std::string error;
  } cases[] = {
      {"vanished", "/no/such/vantrel", "app path doesn't exist: /no/such/vantrel"},
      {"relative", ".", "app path is not absolute: ."},
      {"not UTF-8", not_utf8 + "/vantrel", "app path is not UTF-8: " + replaced + "/vantrel"},
      {"vanished, not UTF-8", "/no/\xff/vantrel",
       "app path doesn't exist: /no/\xef\xbf\xbd/vantrel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchAgentAutostart agent("Vantrel", c.path);
    auto result = agent.enable();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_FALSE(std::filesystem::exists(agent_file()));
    EXPECT_FALSE(std::filesystem::exists(agent_file().parent_path()));
  }
}

// Without Library, enable fails with the system's error text and does not make Library either:
// only the final folder is ever created.
TEST_F(LaunchAgentFiles, OnlyTheLastFolderIsCreated) {
  std::filesystem::remove_all(home_.path() / "Library");
  LaunchAgentAutostart agent("Vantrel", (home_.path() / "bin" / "vantrel").string());
  auto result = agent.enable();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "Library"));
}

// The test executable's own canonical path must be absolute and exist; real_manager in the login
// tests relies on this.
TEST(CanonicalExecutable, IsAbsoluteAndExists) {
  auto path = canonical_executable_path();
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(path->front(), '/');
  EXPECT_TRUE(std::filesystem::exists(*path));
}

}  // namespace
}  // namespace vantrel
