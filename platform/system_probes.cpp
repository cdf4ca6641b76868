/*
 * Routes each system probe to an installed fake when one exists and provides that probe, otherwise
 * to the platform backend. The fake sits behind a mutex-guarded shared pointer; each probe copies
 * the pointer under the lock and calls outside it, so swapping fakes during a call keeps that
 * call's fake alive until it returns.
 */
#include "platform/system_probes.h"

#include <mutex>
#include <utility>

#include "platform/system_probes_testing.h"

namespace vantrel {
namespace {

using system_probes_testing::FakeSystemProbes;

std::mutex fake_mutex;
std::shared_ptr<const FakeSystemProbes> installed_fake;

std::shared_ptr<const FakeSystemProbes> current_fake() {
  std::lock_guard<std::mutex> lock(fake_mutex);
  return installed_fake;
}

}  // namespace

Result<std::string> preferred_languages_output() {
  if (auto fake = current_fake(); fake && fake->preferred_languages_output) {
    return fake->preferred_languages_output();
  }
  return system_probes_backend::preferred_languages_output();
}

Result<ExitStatus> code_signature_status(const std::filesystem::path& executable) {
  if (auto fake = current_fake(); fake && fake->code_signature_status) {
    return fake->code_signature_status(executable);
  }
  return system_probes_backend::code_signature_status(executable);
}

namespace system_probes_testing {

std::shared_ptr<const FakeSystemProbes> set_system_probes(
    std::shared_ptr<const FakeSystemProbes> fake) {
  std::lock_guard<std::mutex> lock(fake_mutex);
  // Returning the previous fake lets a test restore it afterwards.
  return std::exchange(installed_fake, std::move(fake));
}

}  // namespace system_probes_testing
}  // namespace vantrel
