/*
 * Checks how a program path becomes the Exec value and the text of an XDG autostart entry, and how
 * XdgAutostartEntry installs, finds and removes that file. launcher_argv undoes an Exec value the
 * way a launcher would, so each quoting case is proven by a round trip back to the one original
 * argument. The fixture points HOME at a fresh temporary folder and unsets XDG_CONFIG_HOME, so the
 * file tests write only under that folder.
 */
#include "platform/linux/xdg_autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/hostile_files.h"
#include "tests/support/temp_dir.h"

namespace vantrel {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// The arguments a launcher following the Desktop Entry Specification takes from an
// Exec value, undone in the order the Desktop Entry rules give: the escapes of string values, then
// the quoting of arguments, then field codes ("%%" only; this entry has no others).
// None for anything the Desktop Entry rules do not allow.
std::optional<std::vector<std::string>> launcher_argv(std::string_view value) {
  // The first pass undoes string escapes only, and quotes are still raw. In the "backslash" case
  // the four backslashes become two here, and the quoting pass below halves them again to one.
  std::string unescaped;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      unescaped += value[i];
      continue;
    }
    // A backslash at the very end has nothing to escape; this, and any escape other than s, n, t,
    // r or backslash, makes the value invalid.
    if (++i == value.size()) return std::nullopt;
    switch (value[i]) {
      case 's':
        unescaped += ' ';
        break;
      case 'n':
        unescaped += '\n';
        break;
      case 't':
        unescaped += '\t';
        break;
      case 'r':
        unescaped += '\r';
        break;
      case '\\':
        unescaped += '\\';
        break;
      default:
        return std::nullopt;
    }
  }

  // These are the characters an unquoted argument may not contain. Space, tab and newline are
  // among them, though the loop below already stops at a space.
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::vector<std::string> quoted_args;
  std::size_t i = 0;
  // In the second pass only a space separates arguments, and runs of spaces make no empty
  // arguments.
  while (i < unescaped.size()) {
    if (unescaped[i] == ' ') {
      ++i;
      continue;
    }
    std::string arg;
    if (unescaped[i] == '"') {
      for (++i;; ++i) {
        if (i == unescaped.size()) return std::nullopt;  // unterminated
        char c = unescaped[i];
        if (c == '"') break;
        // Inside quotes a backslash may escape only a double quote, backquote, dollar or
        // backslash, and the escaped character is kept. The "double quote" case reads
        // "/opt/\"q\"/vantrel" after the first pass and yields /opt/"q"/vantrel here.
        if (c == '\\') {
          if (++i == unescaped.size()) return std::nullopt;
          c = unescaped[i];
          if (c != '"' && c != '`' && c != '$' && c != '\\') return std::nullopt;
        } else if (c == '`' || c == '$') {
          return std::nullopt;  // must be escaped inside quotes
        }
        arg += c;
      }
      ++i;
      // A closing quote must end the argument, so text glued after it, as in "a"b, is refused.
      if (i < unescaped.size() && unescaped[i] != ' ') return std::nullopt;
    } else {
      for (; i < unescaped.size() && unescaped[i] != ' '; ++i) {
        if (reserved.find(unescaped[i]) != std::string_view::npos) return std::nullopt;
        arg += unescaped[i];
      }
    }
    // An empty quoted pair still adds an empty argument.
    quoted_args.push_back(arg);
  }

  // The last pass handles field codes inside each argument: "%%" becomes one percent, so
  // /opt/100%%/vantrel gives /opt/100%/vantrel. Any other percent, including a lone one at the
  // end, makes the value invalid.
  std::vector<std::string> argv;
  for (const auto& arg : quoted_args) {
    std::string out;
    for (std::size_t k = 0; k < arg.size(); ++k) {
      if (arg[k] != '%') {
        out += arg[k];
      } else if (k + 1 < arg.size() && arg[k + 1] == '%') {
        out += '%';
        ++k;
      } else {
        return std::nullopt;
      }
    }
    argv.push_back(out);
  }
  return argv;
}

// Each path must come out as exactly the Exec text shown, and reading that text back must give one
// argument equal to the path. Quoting that is too weak and quoting that is too strong both fail.
TEST(DesktopExec, QuotingSurvivesTheLaunchersRoundTrip) {
  const struct {
    const char* name;
    std::string path;
    std::string in_file;  // the Exec value as it stands in the entry
  } cases[] = {
      {"plain", "/opt/Vantrel.app/Contents/MacOS/vantrel",
       "/opt/Vantrel.app/Contents/MacOS/vantrel"},
      {"blank", "/home/jo/My Apps/vantrel", R"("/home/jo/My Apps/vantrel")"},
      {"double quote", R"(/opt/"q"/vantrel)", R"("/opt/\\"q\\"/vantrel")"},
      {"backslash", R"(/opt/a\b/vantrel)", R"("/opt/a\\\\b/vantrel")"},
      {"dollar", "/opt/$HOME/vantrel", R"("/opt/\\$HOME/vantrel")"},
      {"backquote", "/opt/`id`/vantrel", R"("/opt/\\`id\\`/vantrel")"},
      {"percent", "/opt/100%/vantrel", "/opt/100%%/vantrel"},
      {"percent and blank", "/opt/50% off/%f", R"("/opt/50%% off/%%f")"},
      {"single quote and tilde", "/opt/it's~/vantrel", R"("/opt/it's~/vantrel")"},
      {"line feed and tab", "/opt/a\nb\tc/vantrel", R"("/opt/a\nb\tc/vantrel")"},
      {"UTF-8 beyond ASCII", "/opt/caf\xc3\xa9/vantrel", "/opt/caf\xc3\xa9/vantrel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto exec = desktop_exec_argument(c.path);
    ASSERT_TRUE(exec.ok()) << exec.error();
    EXPECT_EQ(*exec, c.in_file);
    auto argv = launcher_argv(*exec);
    ASSERT_TRUE(argv.has_value()) << *exec;
    EXPECT_EQ(*argv, std::vector<std::string>{c.path});
  }
}

// A path the entry cannot hold as it is is refused, never written as another path: its
// bytes that are not UTF-8 would become U+FFFD, naming a file that may be anyone's.
TEST(DesktopExec, APathTheEntryCannotHoldIsRefused) {
  // Each message starts with one of these prefixes and ends with the path as shown, so the whole
  // message is compared.
  const std::string not_utf8 = "a desktop entry cannot hold text that is not UTF-8: ";
  const std::string controls = "a desktop entry cannot hold the control characters of ";
  const struct {
    const char* name;
    std::string path;
    std::string error;  // the path shown: U+FFFD for bytes that are not UTF-8, '?' for controls
  } cases[] = {
      {"Latin-1 e acute", "/opt/caf\xe9/v", not_utf8 + "/opt/caf\xef\xbf\xbd/v"},
      {"lone continuation bytes", "/opt/\x80\xbf/v", not_utf8 + "/opt/\xef\xbf\xbd\xef\xbf\xbd/v"},
      {"overlong slash", "/opt/\xc0\xaf/v", not_utf8 + "/opt/\xef\xbf\xbd\xef\xbf\xbd/v"},
      {"not UTF-8 and a control", "/opt/\xff\x01/v", not_utf8 + "/opt/\xef\xbf\xbd?/v"},
      {"start of heading", "/opt/a\x01/v", controls + "/opt/a?/v"},
      {"delete", "/opt/\x7f/v", controls + "/opt/?/v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto exec = desktop_exec_argument(c.path);
    ASSERT_FALSE(exec.ok()) << *exec;
    EXPECT_EQ(exec.error(), c.error);
    // The whole entry is refused with the same message instead of producing any text.
    auto entry = xdg_autostart_entry("Vantrel", c.path);
    ASSERT_FALSE(entry.ok()) << *entry;
    EXPECT_EQ(entry.error(), c.error);
  }
}

// A path holding a space is written in double quotes, and the other five lines are fixed.
TEST(XdgAutostartEntry, TextByteForByte) {
  auto text = xdg_autostart_entry("Vantrel", "/home/jo/My Apps/Vantrel.app/Contents/MacOS/vantrel");
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Vantrel\n"
            "Exec=\"/home/jo/My Apps/Vantrel.app/Contents/MacOS/vantrel\"\n"
            "X-GNOME-Autostart-enabled=true\n"
            "NoDisplay=true\n");
}

class XdgAutostartFiles : public ::testing::Test {
 protected:
  XdgAutostartFiles()
      : home_env_("HOME", home_.path().string()), config_env_("XDG_CONFIG_HOME", std::nullopt) {}
  std::filesystem::path default_entry() const {
    return home_.path() / ".config/autostart/com.vantrel.app.desktop";
  }
  // home_ is declared before home_env_, so it exists by the time its path is put into HOME.
  TempDir home_;
  ScopedEnv home_env_;
  ScopedEnv config_env_;
  XdgAutostartEntry entry_{"Vantrel", "com.vantrel.app"};
};

// Only an absolute XDG_CONFIG_HOME is used; unset, empty and the relative values shown all fall
// back to .config under HOME. Each case runs a full install, read back and remove in the folder
// chosen.
TEST_F(XdgAutostartFiles, TheFolderFollowsXdgConfigHome) {
  TempDir elsewhere;
  const struct {
    const char* name;
    std::optional<std::string> value;
    std::filesystem::path folder;
  } cases[] = {
      {"unset", std::nullopt, home_.path() / ".config"},
      {"empty", "", home_.path() / ".config"},
      {"relative", "cfg", home_.path() / ".config"},
      {"dot-relative", "./cfg", home_.path() / ".config"},
      {"absolute", (elsewhere.path() / "cfg").string(), elsewhere.path() / "cfg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("XDG_CONFIG_HOME", c.value);
    EXPECT_EQ(xdg_config_home(), c.folder);
    EXPECT_EQ(entry_.entry_path(), c.folder / "autostart/com.vantrel.app.desktop");
    ASSERT_TRUE(entry_.install("/opt/v").ok());
    EXPECT_TRUE(entry_.present());
    EXPECT_EQ(testing::read_test_file(c.folder / "autostart/com.vantrel.app.desktop"),
              *xdg_autostart_entry("Vantrel", "/opt/v"));
    ASSERT_TRUE(entry_.remove().ok());
    EXPECT_FALSE(std::filesystem::exists(c.folder / "autostart/com.vantrel.app.desktop"));
  }
}

TEST_F(XdgAutostartFiles, InstallReplacesAndRemoveIsIdempotent) {
  EXPECT_FALSE(entry_.present());
  EXPECT_TRUE(entry_.remove().ok()) << "nothing to remove is a success";
  ASSERT_TRUE(entry_.install("/opt/old/vantrel").ok());
  // A second install overwrites the first entry rather than failing because the file already
  // exists.
  ASSERT_TRUE(entry_.install("/opt/new/vantrel").ok());
  EXPECT_EQ(testing::read_test_file(default_entry()),
            *xdg_autostart_entry("Vantrel", "/opt/new/vantrel"));
  EXPECT_FALSE(std::filesystem::exists(default_entry().string() + ".tmp"));
  struct stat st {};
  ASSERT_EQ(::stat((home_.path() / ".config").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "a configuration folder made here is private";
  ASSERT_TRUE(entry_.remove().ok());
  EXPECT_FALSE(entry_.present());
  EXPECT_TRUE(entry_.remove().ok());
}

// A configuration folder that already exists keeps its 0755 mode after install, unlike one that
// install creates itself.
TEST_F(XdgAutostartFiles, AnExistingConfigFolderKeepsItsMode) {
  std::filesystem::create_directory(home_.path() / ".config");
  ::chmod((home_.path() / ".config").c_str(), 0755);
  ASSERT_TRUE(entry_.install("/opt/v").ok());
  struct stat st {};
  ASSERT_EQ(::stat((home_.path() / ".config").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(XdgAutostartFiles, FailuresAreReportedAndLeaveTheEntryAsItWas) {
  // Root ignores folder modes, so the folder is blocked by what stands in the way.
  // The errors are the system's words alone, as start at login reports them.
  testing::write_test_file(home_.path() / ".config/autostart", "a file, not a folder");
  // A plain file standing where the autostart folder should be makes install fail with the
  // system's own message, and no entry appears.
  auto blocked = entry_.install("/opt/v");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), "Not a directory");
  EXPECT_FALSE(entry_.present());
  std::filesystem::remove(home_.path() / ".config/autostart");

  // A folder that takes no new file: the entry is only ever replaced whole, never
  // rewritten in place.
  ASSERT_TRUE(entry_.install("/opt/old").ok());
  const auto folder = default_entry().parent_path();
  // Mode 0555 leaves the existing entry readable, but no new file can be made in the folder.
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  {
    testing::ScopedFileModesApply as_a_user;
    auto refused = entry_.install("/opt/new");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Permission denied");
  }
  // The mode is restored before reading, so the check below and the later cases can use the folder
  // again. The old text shows that the refused install changed nothing.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  EXPECT_EQ(testing::read_test_file(default_entry()), *xdg_autostart_entry("Vantrel", "/opt/old"));

  for (const char* inexpressible : {"/opt/a\x01/v", "/opt/caf\xe9/v"}) {
    auto refused = entry_.install(inexpressible);
    ASSERT_FALSE(refused.ok());
    // Install reports a path the entry cannot hold as "Invalid argument", not the longer message
    // desktop_exec_argument gives, and the old entry stays.
    EXPECT_EQ(refused.error(), "Invalid argument");
    EXPECT_EQ(testing::read_test_file(default_entry()),
              *xdg_autostart_entry("Vantrel", "/opt/old"));
  }

  std::filesystem::remove(default_entry());
  // A directory with content now stands where the entry file was. Install must not replace it, and
  // remove must fail rather than delete it, so its contents stay in place.
  std::filesystem::create_directories(default_entry() / "x");
  auto replaced = entry_.install("/opt/new");
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error(), "Is a directory");
  EXPECT_TRUE(std::filesystem::exists(default_entry() / "x"));
  auto removed = entry_.remove();
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error(), "Is a directory");
}

}  // namespace
}  // namespace vantrel
