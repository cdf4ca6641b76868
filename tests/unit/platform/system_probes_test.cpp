// The Linux answers of the system probes, and the seam that replaces them.
#include "platform/system_probes.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>

#include "platform/process.h"
#include "platform/system_probes_testing.h"
#include "tests/support/temp_dir.h"

namespace vantrel {
namespace {

using system_probes_testing::FakeSystemProbes;
using system_probes_testing::set_system_probes;

// Counts the children of this process that end while it is installed. A child whose
// program could not even be started still ends, so every attempt to start one counts.
class ChildEndCounter {
 public:
  ChildEndCounter() {
    ended_.store(0);
    struct sigaction action {};
    action.sa_handler = [](int) { ended_.fetch_add(1); };
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGCHLD, &action, &previous_);
  }
  ~ChildEndCounter() { ::sigaction(SIGCHLD, &previous_, nullptr); }
  ChildEndCounter(const ChildEndCounter&) = delete;
  ChildEndCounter& operator=(const ChildEndCounter&) = delete;
  int ended() const { return ended_.load(); }

 private:
  static inline std::atomic<int> ended_{0};
  struct sigaction previous_ {};
};

TEST(SystemProbes, LinuxAnswersCannotRunWithoutStartingAChild) {
  ChildEndCounter counter;
  // The counter sees a start that fails, as a start of a missing program would.
  testing::TempDir dir;
  EXPECT_FALSE(Child::spawn((dir.path() / "defaults").string(), {"read"}));
  ASSERT_EQ(counter.ended(), 1);

  Result<std::string> languages = preferred_languages_output();
  EXPECT_FALSE(languages);
  Result<ExitStatus> signature = code_signature_status("/proc/self/exe");
  EXPECT_FALSE(signature);
  EXPECT_EQ(counter.ended(), 1);
}

TEST(SystemProbes, AFakeAnswersInsteadUntilItIsRemoved) {
  auto fake = std::make_shared<FakeSystemProbes>();
  fake->preferred_languages_output = [] { return Result<std::string>("(\n  \"fr\"\n)\n"); };
  EXPECT_EQ(set_system_probes(fake), nullptr);

  Result<std::string> languages = preferred_languages_output();
  ASSERT_TRUE(languages);
  EXPECT_EQ(*languages, "(\n  \"fr\"\n)\n");
  // A probe the fake leaves empty is the platform's.
  EXPECT_FALSE(code_signature_status("/proc/self/exe"));

  EXPECT_EQ(set_system_probes(nullptr), fake);
  EXPECT_FALSE(preferred_languages_output());
}

}  // namespace
}  // namespace vantrel
