// Linux: neither the preference program nor the code-signature program exists, so
// both probes answer at once that they cannot run, without starting a child.
// Supported: nothing more. Not supported: a program of either name found on this
// machine (another desktop's "defaults", say) is never consulted, since it would
// not answer the question the caller asks.
#include "platform/system_probes.h"

namespace vantrel::system_probes_backend {

Result<std::string> preferred_languages_output() {
  return Error{"the preferred-languages program does not exist on Linux"};
}

Result<ExitStatus> code_signature_status(const std::filesystem::path& /*executable*/) {
  return Error{"the code-signature program does not exist on Linux"};
}

}  // namespace vantrel::system_probes_backend
