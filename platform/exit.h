#pragma once
// Ends the process at once with `status`. Other threads (senders, sweeps, the
// scheduler) may still be running, so no static destructor or exit handler runs
// under them; console lines are already out, as they are never buffered.
namespace vantrel {

[[noreturn]] void exit_process(int status);

}  // namespace vantrel
