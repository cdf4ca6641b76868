// The start-up code-signature check: how the check program's answer becomes the state
// every event carries. The state is written once per process, so each case runs in a
// child of its own.
#include "telemetry/signature.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "platform/command.h"
#include "platform/process.h"
#include "platform/system_probes_testing.h"
#include "tests/support/user_namespace.h"
#include "tests/unit/telemetry/child_check.h"

namespace vantrel {
namespace {

using system_probes_testing::FakeSystemProbes;

struct SignatureCase {
  const char* name;
  std::optional<ExitStatus> status;  // none: the check program cannot run
  SignedState expected;
};

void PrintTo(const SignatureCase& c, std::ostream* os) { *os << c.name; }

// What the scripted check program was asked.
struct FakeCheck {
  std::atomic<int> calls{0};
  std::string executable;
};

// For the rest of the process, the check program ends as `status` says (none: it
// cannot run).
std::shared_ptr<FakeCheck> install_fake_check(std::optional<ExitStatus> status) {
  auto check = std::make_shared<FakeCheck>();
  auto fake = std::make_shared<FakeSystemProbes>();
  fake->code_signature_status = [check,
                                 status](const std::filesystem::path& exe) -> Result<ExitStatus> {
    check->executable = exe.string();
    check->calls.fetch_add(1);
    if (!status) return Error{"cannot run"};
    return *status;
  };
  system_probes_testing::set_system_probes(std::move(fake));
  return check;
}

class CodeSignature : public ::testing::TestWithParam<SignatureCase> {};

TEST_P(CodeSignature, StateFollowsHowTheCheckEnds) {
  const SignatureCase& c = GetParam();
  EXPECT_EXIT(
      {
        auto check = install_fake_check(c.status);
        CHILD_CHECK(!signed_state());
        check_code_signature();
        CHILD_CHECK(signed_state() == c.expected);
        // Asked once, about the running executable as the loader reports it.
        CHILD_CHECK(check->calls.load() == 1);
        CHILD_CHECK(check->executable == current_exe()->string());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    Ends, CodeSignature,
    ::testing::Values(SignatureCase{"exit_0", ExitStatus{0, std::nullopt}, SignedState::Signed},
                      SignatureCase{"exit_1", ExitStatus{1, std::nullopt}, SignedState::Unsigned},
                      SignatureCase{"exit_3", ExitStatus{3, std::nullopt}, SignedState::Unsigned},
                      SignatureCase{"killed", ExitStatus{std::nullopt, SIGKILL},
                                    SignedState::Unsigned},
                      SignatureCase{"cannot_run", std::nullopt, SignedState::Unknown}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(CodeSignature, OnLinuxTheStateIsUnknown) {
  EXPECT_EXIT(
      {
        check_code_signature();
        CHILD_CHECK(signed_state() == SignedState::Unknown);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Without /proc the running executable has no path.
TEST(CodeSignature, WithoutAnExecutablePathTheStateIsUnknownAndTheCheckIsNotAsked) {
  Result<Child> probe = Child::spawn("/usr/bin/unshare", {"-rm", "/bin/true"});
  Result<CommandOutput> probed =
      probe ? probe->collect(std::chrono::seconds(10)) : Result<CommandOutput>(Error{""});
  if (!probed || probed->exit_code != 0) GTEST_SKIP() << "no user namespaces here";
  EXPECT_EXIT(
      {
        CHILD_CHECK(testing::enter_user_namespace(0, 0, CLONE_NEWNS).ok());
        CHILD_CHECK(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0);
        CHILD_CHECK(::mount("none", "/proc", "tmpfs", 0, nullptr) == 0);
        CHILD_CHECK(!current_exe());

        auto check = install_fake_check(ExitStatus{0, std::nullopt});
        check_code_signature();
        CHILD_CHECK(signed_state() == SignedState::Unknown);
        CHILD_CHECK(check->calls.load() == 0);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vantrel
