#pragma once
// Signals to other processes, held by a handle taken when the process was found.
//
// A process id alone is a weak name: once the process has exited and been reaped,
// the system may hand the same id to an unrelated program, and a signal sent by id
// seconds later would reach that program instead. A `ProcessHandle` pins the process
// it was opened on (a pidfd on Linux), so signals and probes through it reach that
// process or nothing.
#include <cstdint>

namespace vantrel {

// The program's own process id.
std::int32_t current_pid();

class ProcessHandle {
 public:
  // A handle on the process that has `pid` right now. When no such process exists
  // (or the id is not a valid one) the handle holds nothing: every signal through
  // it fails and the process counts as gone.
  static ProcessHandle open(std::int32_t pid);

  ProcessHandle() = default;
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();

  // The id the handle was opened with, also when it holds nothing.
  std::int32_t pid() const { return pid_; }
  bool holds_process() const { return fd_ >= 0 || by_id_; }

  // Sends `signal` (0 probes); false when it was not delivered, for any reason.
  bool send_signal(int signal) const;

  // Whether the process has not been reaped yet: the answer kill(pid, 0) gives,
  // so a zombie still exists.
  bool exists() const { return send_signal(0); }

  // Whether the process exists and is not a zombie (or dead), judged by its entry in
  // the process table. False when the table no longer shows it.
  bool is_running() const;

 private:
  std::int32_t pid_ = 0;
  int fd_ = -1;
  // Only on a kernel without pidfds: signals go by process id, as kill(2) does.
  bool by_id_ = false;
};

// The one-letter state of a process from the process table ('R', 'S', 'Z', ...);
// 0 when the table has no readable entry for it.
char process_state_by_id(std::int32_t pid);

}  // namespace vantrel
