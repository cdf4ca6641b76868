#pragma once
// Two questions that only the system programs of another platform answer: the user's
// preferred languages and whether the running executable's code signature verifies.
// Each platform's backend folder defines how they are asked (see `system_probes_backend`
// below); on a platform without those programs the backend answers at once that they
// cannot run, and starts no child. Tests script the answers through
// platform/system_probes_testing.h.
#include <filesystem>
#include <string>

#include "platform/command.h"
#include "platform/result.h"

namespace vantrel {

// What the system's preference program prints for the global list of preferred
// languages ("defaults read -g AppleLanguages"), as bytes, whatever its exit status.
// An error when the program cannot run here. A backend that starts it does so by its
// absolute path, never through PATH, bounds its time and its output (it runs during
// start-up) and counts a run that exceeds either as one that cannot run.
Result<std::string> preferred_languages_output();

// How the system's code-signature program ended when asked to verify `executable`
// ("codesign -v <executable>", by its absolute path, with the process's own standard
// streams, waited for without a time limit: it runs on a thread of its own that
// nothing waits for). An error when it cannot be started or waited for.
Result<ExitStatus> code_signature_status(const std::filesystem::path& executable);

// The platform's own answers, defined once per backend folder. Callers use the
// functions above, which a test may have replaced.
namespace system_probes_backend {
Result<std::string> preferred_languages_output();
Result<ExitStatus> code_signature_status(const std::filesystem::path& executable);
}  // namespace system_probes_backend

}  // namespace vantrel
