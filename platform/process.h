#pragma once
// Child programs. Standard input is /dev/null unless the caller hands one over;
// standard output and standard error are captured. Every descriptor the program opens is
// close-on-exec, so a child inherits nothing but these three.
//
// A child may lead a process group of its own (`ChildGroup::own`), for programs that are
// only asked something: what it starts goes with it. Such a child's answer is whole once
// it has ended and what it wrote by then is read, even while something it started still
// holds its output open; the whole group is then killed. The group is killed as well when
// a bound passes or the child is dropped uncollected, so nothing of it outlives the
// `Child` but what left the group for a session or group of its own. The leader is
// reaped only after its group is killed: until then its id, and so the group's, cannot
// go to another process.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.h"
#include "platform/result.h"

namespace vantrel {

struct CommandOutput {
  std::optional<int> exit_code;  // none when the child ended by a signal
  std::optional<int> signal;     // the signal that ended the child, when one did
  std::string out;
  std::string err;
};

// The error texts of `Child::collect` for its two bounds.
inline constexpr std::string_view kCollectTimedOut = "timed out";
inline constexpr std::string_view kCollectOutputOver = "output over ";
// How much of a child's standard error `Child::collect` keeps. The rest is read and
// dropped: a child that says much there is neither blocked on a full pipe nor refused.
inline constexpr std::size_t kCollectErrorKept = 64 * 1024;

// Whether a child shares this process's process group or leads one of its own.
enum class ChildGroup { shared, own };

// Opens `program` to be started later through `Child::spawn_opened`. The descriptor
// (O_PATH, close-on-exec) goes on naming that very file when its path is renamed,
// removed or taken by another file. An error with the system's words when it cannot be
// opened.
Result<Fd> open_program(const std::filesystem::path& program);

class Child {
 public:
  // Starts `program` (looked up on PATH when it holds no '/'). An error when it
  // cannot be started, including when it does not exist.
  static Result<Child> spawn(const std::string& program, const std::vector<std::string>& args);
  // As above, with `stdin_fd` (which stays the caller's to close) as the child's
  // standard input in place of /dev/null; a negative one keeps /dev/null.
  static Result<Child> spawn(const std::string& program, const std::vector<std::string>& args,
                             int stdin_fd);
  // As above, with `stdout_fd` (also the caller's to close) as the child's standard
  // output in place of a pipe; a negative one keeps the pipe. `collect` then reads
  // standard error alone.
  static Result<Child> spawn(const std::string& program, const std::vector<std::string>& args,
                             int stdin_fd, int stdout_fd);
  // As above, starting the file that `program_fd` (from `open_program`) refers to,
  // whatever lies at the path it was opened by now. `name` is the program's argv[0]
  // and names it in errors ("cannot start NAME: ...").
  static Result<Child> spawn_opened(int program_fd, const std::string& name,
                                    const std::vector<std::string>& args, int stdin_fd,
                                    int stdout_fd = -1);
  // As above, with `environment` ("NAME=value" entries, passed as they are) as the
  // child's whole environment in place of this process's: nothing of this process's
  // own reaches it (LD_PRELOAD, LD_LIBRARY_PATH and the like included). An empty one
  // starts the child with no variable at all. With `ChildGroup::own` the child leads a
  // process group of its own (see above).
  static Result<Child> spawn_opened(int program_fd, const std::string& name,
                                    const std::vector<std::string>& args, int stdin_fd,
                                    int stdout_fd, const std::vector<std::string>& environment,
                                    ChildGroup group = ChildGroup::shared);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child that was never collected is killed (with its group, when it leads one) and
  // reaped.
  ~Child();

  pid_t pid() const { return pid_; }

  // Reads the child's output until it ends, waiting at most `timeout` (none: no
  // bound). When the bound passes first the child is killed and reaped, and the
  // result is the error `kCollectTimedOut`. With `max_output`, a child that writes more
  // than that many bytes on standard output is killed and reaped as well, with an
  // error that starts with `kCollectOutputOver`, so a runaway child cannot fill the
  // memory. Standard error counts apart: its first `kCollectErrorKept` bytes are kept
  // and the rest is drained and dropped, whatever `max_output` says.
  // A child that shares this process's group is read until its output closes, which
  // waits as well for whatever it started that holds that output. One that leads its
  // own group is read until it ends: its group is then killed, what is left in the
  // pipes read without waiting, and the child reaped. Every way out of a group child's
  // collect (answer, either bound, an error) kills its group.
  Result<CommandOutput> collect(std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                                std::optional<std::size_t> max_output = std::nullopt);

 private:
  Child(pid_t pid, int out_fd, int err_fd) : pid_(pid), out_fd_(out_fd), err_fd_(err_fd) {}
  // Makes the pipes for standard output (unless `stdout_fd` stands in for it) and
  // standard error, has `start` start the child with their write ends, and keeps the
  // read ends.
  static Result<Child> spawn_piped(int stdout_fd,
                                   const std::function<Result<pid_t>(int out, int err)>& start);
  // `spawn_opened` with `environment` as the child's, or this process's when null.
  static Result<Child> spawn_opened_with(int program_fd, const std::string& name,
                                         const std::vector<std::string>& args, int stdin_fd,
                                         int stdout_fd, const std::vector<std::string>* environment,
                                         ChildGroup group);
  // Whether the child has ended, found without reaping it; an error with the system's
  // words when that cannot be told.
  Result<bool> has_ended() const;
  // Kills the child's group, when it leads one, and reaps the child; its status.
  int end_group_and_reap();
  void kill_and_reap();
  void close_fds();

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool own_group_ = false;
  // Readable once the child has ended (a pidfd); -1 when it leads no group, or the
  // system gives none, in which case its end is looked for at short intervals.
  int ended_fd_ = -1;
};

// How a child starts besides the defaults above.
struct SpawnOptions {
  // The child leads a new process group of its own (process group 0), so a signal
  // to this process's group does not reach it.
  bool new_process_group = false;
  // The child leads a new session of its own, apart from this process's terminal.
  bool new_session = false;
  // Variables left out of the child's environment; the rest is inherited.
  std::vector<std::string> unset_env;
};

// Starts the program with the process's own standard streams; the caller reaps it.
Result<pid_t> spawn_inheriting(const std::string& program, const std::vector<std::string>& args);

// As `spawn_inheriting`, with options. A child that cannot be started is an error
// whose text is the system's own words alone ("No such file or directory").
Result<pid_t> spawn_inheriting(const std::string& program, const std::vector<std::string>& args,
                               const SpawnOptions& options);

// Starts the program with the process's own standard streams and does not wait for
// it; a thread of its own reaps it when it ends. An error when it cannot be started.
Result<void> start_detached(const std::string& program, const std::vector<std::string>& args);
// As `start_detached`, with options; an error carries the system's words alone.
Result<void> start_detached(const std::string& program, const std::vector<std::string>& args,
                            const SpawnOptions& options);

// Runs the program to its end and returns what it wrote.
Result<CommandOutput> command_output(const std::string& program,
                                     const std::vector<std::string>& args);

}  // namespace vantrel
