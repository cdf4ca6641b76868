#pragma once
// Test seams of the bundle install: a hook called at each step, so a test can end the
// process there (or look around) and see what the next start or install finds, and a
// switch that keeps the check of a new bundle from starting programs. Product code
// never sets either.
namespace vantrel::bundle_install_testing {

enum class InstallStep {
  kStagingLocked,  // earlier leftovers removed, the new staging folder made and locked
  kEntryUnpacked,  // one more archive entry is in the staging folder
  kChecked,        // the new bundle is unpacked and checked, the old one still in place
  kFlushed,        // the new bundle's files and folders are on disk, the swap comes next
  kMovedAside,     // (no exchange) the old bundle is in the staging folder, none in place
  kSwapped,        // the new bundle is in place, the old one in the staging folder; the
                   // bundle's folder is flushed next, then the staging folder removed
  kEntryRemoved,   // one more entry of a staging folder is gone
  kDone,           // the staging folder is removed
};

using InstallStepHook = void (*)(InstallStep step);

// Installs the hook for every later install in the process (none: no hook).
void set_install_step_hook(InstallStepHook hook);

// Whether the check of a new bundle starts programs, for every later install in the
// process: each loader asked for its answer and each helper for its usage line (on, the
// default). Off, the programs are only read: for a fuzzer that installs thousands of
// archives, which those children make ten times slower.
void set_programs_started(bool started);

}  // namespace vantrel::bundle_install_testing
