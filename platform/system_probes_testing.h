#pragma once
// Test seam of the system probes (platform/system_probes.h): scripted answers in place
// of the platform's. Product code never installs one.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/command.h"
#include "platform/result.h"

namespace vantrel::system_probes_testing {

struct FakeSystemProbes {
  // Empty: the platform's own answer.
  std::function<Result<std::string>()> preferred_languages_output;
  std::function<Result<ExitStatus>(const std::filesystem::path& executable)> code_signature_status;
};

// Installs `fake` for every later probe in the process, from any thread (null: the
// platform's answers again), and returns the one it replaced.
std::shared_ptr<const FakeSystemProbes> set_system_probes(
    std::shared_ptr<const FakeSystemProbes> fake);

}  // namespace vantrel::system_probes_testing
