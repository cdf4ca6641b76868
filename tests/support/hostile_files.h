#pragma once
// What a hostile environment can put where the program expects one of its small
// state files, for tables that run every reader against every kind.
#include <filesystem>
#include <string>
#include <vector>

namespace vantrel::testing {

enum class HostileKind {
  kFifo,           // a FIFO nobody writes to: a blocking open never returns
  kLinkToFifo,     // a symbolic link to such a FIFO
  kLinkToDevZero,  // a symbolic link to /dev/zero: a read never ends
  kDirectory,      // a directory
  kHuge,           // a 50 MB regular file: valid content, then blanks
  kUnreadable,     // a regular file with mode 0000 holding valid content
  kRegular,        // a plain regular file holding valid content
  kLinkToFile,     // a symbolic link to a regular file holding valid content
};

struct HostileCase {
  HostileKind kind;
  const char* name;
};

// Every kind that makes a state file unreadable, for a table test.
const std::vector<HostileCase>& hostile_cases();

// What can stand at the name a writer gives its temporary file: every kind above, a
// left-over regular file and a link to a regular file. A writer must pass over each
// without opening it, writing through it or removing it.
const std::vector<HostileCase>& planted_temporary_cases();

// The two names where a writer of a file could meet something planted: the fixed
// "<file>.tmp" that writers once used, and the name the next write of the file in
// this process tries first.
enum class TemporaryName { kOldFixed, kNext };
inline constexpr TemporaryName kTemporaryNames[] = {TemporaryName::kOldFixed, TemporaryName::kNext};

// The path of that name for `file`. The next name moves on with every write, so take
// it just before planting.
std::filesystem::path temporary_name_path(const std::filesystem::path& file, TemporaryName which);

// "old fixed name" or "next temporary name", for failure messages.
const char* temporary_name_text(TemporaryName which);

// Puts the kind at `file` (its directory must exist). `valid_content` is what the
// unreadable and the regular files hold, so a reader that ignored the mode would find
// it usable; the huge file repeats it. A link to a FIFO or a file points to a hidden
// file beside `file` (".<name>.fifo", ".<name>.target").
void make_hostile_file(const std::filesystem::path& file, HostileKind kind,
                       const std::string& valid_content);

// While it lives, the calling thread reads and writes as an unprivileged user would:
// a process running as root drops the capabilities that let it ignore file modes, so
// a mode 0000 file is unreadable here too. Other threads keep theirs.
// Whether what `make_hostile_file` put at `file` is still there as it was: the same
// kind, and the same content in a regular file or behind a link to one.
bool hostile_file_intact(const std::filesystem::path& file, HostileKind kind,
                         const std::string& valid_content);

class ScopedFileModesApply {
 public:
  ScopedFileModesApply();
  ~ScopedFileModesApply();
  ScopedFileModesApply(const ScopedFileModesApply&) = delete;
  ScopedFileModesApply& operator=(const ScopedFileModesApply&) = delete;

 private:
  bool dropped_ = false;
};

}  // namespace vantrel::testing
