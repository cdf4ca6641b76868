// The code-signature check against a stand-in codesign, put at /usr/bin/codesign in a
// private mount namespace (unshare -rm) so nothing outside the test sees it.
#include <gtest/gtest.h>

#include "platform/process.h"
#include "tests/support/temp_dir.h"

namespace vantrel {
namespace {

using testing::read_test_file;
using testing::ScopedEnv;
using testing::TempDir;

struct SignatureCase {
  const char* name;
  std::optional<std::string> end;  // none: no codesign at all
  const char* state;
};

class CodeSignature : public ::testing::TestWithParam<SignatureCase> {};

TEST_P(CodeSignature, StateFollowsHowCodesignEnds) {
  const SignatureCase& c = GetParam();
  TempDir dir;
  const auto args_file = dir.path() / "args";
  ScopedEnv args_env("FAKE_CODESIGN_ARGS", args_file.string());
  ScopedEnv end_env("FAKE_CODESIGN_END", c.end.value_or(""));
  // The stand-in is copied in before /usr/bin is covered; the child needs nothing
  // from /usr/bin after that.
  std::string script = "set -e; mkdir \"$1/bin\"; ";
  if (c.end) script += "cp \"$2\" \"$1/bin/codesign\"; ";
  script += "mount --bind \"$1/bin\" /usr/bin; exec \"$3\"";
  Result<Child> child =
      Child::spawn("/usr/bin/unshare", {"-rm", "/bin/sh", "-c", script, "sh", dir.path().string(),
                                        VANTREL_FAKE_CODESIGN, VANTREL_SIGNATURE_CHILD});
  ASSERT_TRUE(child) << child.error();
  Result<CommandOutput> out = child->collect(std::chrono::seconds(60));
  ASSERT_TRUE(out) << out.error();
  if (out->exit_code != 0 && out->out.find("state: ") == std::string::npos) {
    GTEST_SKIP() << "no private mount namespace here: " << out->err;
  }
  EXPECT_NE(out->out.find(std::string("state: ") + c.state + "\n"), std::string::npos)
      << out->out << out->err;
  if (c.end) {
    // Run with "-v" and the executable's path, with the process's own standard output.
    EXPECT_EQ(read_test_file(args_file), std::string("-v\n") + VANTREL_SIGNATURE_CHILD + "\n");
    EXPECT_NE(out->out.find("fake codesign ran\n"), std::string::npos) << out->out;
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, CodeSignature,
                         ::testing::Values(SignatureCase{"exit_0", "exit:0", "signed"},
                                           SignatureCase{"exit_1", "exit:1", "unsigned"},
                                           SignatureCase{"exit_3", "exit:3", "unsigned"},
                                           SignatureCase{"killed", "signal", "unsigned"},
                                           SignatureCase{"missing", std::nullopt, "unknown"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace vantrel
