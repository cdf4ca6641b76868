#include "platform/linux/runnable_program.h"

#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/process.h"
#include "platform/text.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// How much of a program is read to tell what would run it: as much of a "#!" line as
// the kernel reads, which covers the ELF header of either class as well.
constexpr std::size_t kProgramHead = 256;

// How many "#!" scripts the kernel goes through to reach the program that runs them
// (fs/exec.c allows this many interpreter rewrites before the last, binary, step;
// one more fails with ELOOP).
constexpr int kMaxScripts = 5;

constexpr std::string_view kTooDeep = "more \"#!\" scripts in a row than the system follows";

// The kernel reads no more program headers than this (fs/binfmt_elf.c).
constexpr std::uint64_t kMaxProgramHeaderBytes = 65536;

// The most a loader or a helper may write on standard output: a loader lists a library
// per line, and this is far more than any program links; a helper writes nothing there.
constexpr std::size_t kMaxChildOutput = 256 * 1024;
// How much of a loader's complaint, or a helper's words, goes into an error.
constexpr std::size_t kShownLines = 2;
constexpr std::size_t kShownBytes = 400;
// How much of a symbol's name, its version or the object that needs it an error shows.
constexpr std::size_t kShownName = 200;

std::string errno_text(int err) { return std::strerror(err); }

std::string shown(std::string_view name) { return "\"" + escape_control_chars(name) + "\""; }

// `shown`, cut to `kShownName` bytes.
std::string shown_clipped(std::string_view name) {
  if (name.size() <= kShownName) return shown(name);
  return "\"" + escape_control_chars(name.substr(0, kShownName)) + "...\"";
}

// The first lines of a child's words (or of its first `kShownBytes` bytes), its line
// feeds and other control characters escaped.
std::string first_words(std::string_view text) {
  std::size_t end = 0;
  for (std::size_t lines = 0; lines < kShownLines && end < text.size(); ++lines) {
    const std::size_t feed = text.find('\n', end);
    end = feed == std::string_view::npos ? text.size() : feed + 1;
  }
  std::string_view kept = text.substr(0, std::min(end, kShownBytes));
  while (kept.ends_with('\n')) kept.remove_suffix(1);
  std::string out = escape_control_chars(kept);
  if (kept.size() < text.size() &&
      text.substr(kept.size()).find_first_not_of('\n') != std::string_view::npos) {
    out += " ...";
  }
  return out;
}

// `text` without the lines in which glibc's loader says that an entry of
// /etc/ld.so.preload cannot be loaded. It reads that file whatever the environment, and
// says so for every program it starts or lists, which run on regardless (status 0): a
// stale entry there would otherwise refuse every program. Run with an empty
// environment, a loader has no LD_PRELOAD to say the same of.
std::string without_preload_complaints(std::string_view text) {
  constexpr std::string_view kStart = "ERROR: ld.so: object '";
  constexpr std::string_view kFrom = "' from /etc/ld.so.preload cannot be preloaded (";
  constexpr std::string_view kEnd = "): ignored.";
  std::string kept;
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    const std::size_t end = feed == std::string_view::npos ? text.size() : feed + 1;
    const std::string_view line = text.substr(0, end);
    const std::string_view bare = line.substr(0, line.size() - (line.ends_with('\n') ? 1 : 0));
    const bool complaint =
        bare.starts_with(kStart) && bare.ends_with(kEnd) &&
        bare.size() >= kStart.size() + kFrom.size() + kEnd.size() &&
        bare.substr(kStart.size(), bare.size() - kStart.size() - kEnd.size()).find(kFrom) !=
            std::string_view::npos;
    if (!complaint) kept += line;
    text.remove_prefix(end);
  }
  return kept;
}

// What a loader or a helper, started with an empty environment and leading a process
// group of its own, said and how it ended, within `timeout` and `kMaxChildOutput`:
// `Child::collect`'s errors, and the loader's complaints about /etc/ld.so.preload taken
// out of its standard error, since every program here says those. The answer is taken
// once the child has ended, whatever it started that still holds its output, and its
// whole group is killed then, or when a bound passes: nothing it started runs on,
// unless it left the group.
Result<CommandOutput> answer_of(Child& child, std::chrono::milliseconds timeout) {
  auto answer = child.collect(timeout, kMaxChildOutput);
  if (answer) answer->err = without_preload_complaints(answer->err);
  return answer;
}

std::string signal_name(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev != nullptr ? "SIG" + std::string(abbrev) : "signal " + std::to_string(sig);
}

// At most kProgramHead bytes from the start of the file open at `fd`; fewer only when
// the file ends sooner.
Result<std::string> read_head(int fd) {
  std::string head(kProgramHead, '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{errno_text(errno)};
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  return head;
}

// Exactly `size` bytes at `offset` of the file open at `fd`, which the caller knows
// to lie inside it; an error when the file yields fewer (it shrank meanwhile).
Result<std::string> read_at(int fd, std::uint64_t offset, std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, bytes.data() + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{"unreadable: " + errno_text(errno)};
    if (n == 0) return Error{"it changed while it was read"};
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

// Whether bytes [offset, offset + size) lie inside a file of `file_size` bytes, without
// overflowing on any value.
bool inside(std::uint64_t offset, std::uint64_t size, std::uint64_t file_size) {
  return offset <= file_size && size <= file_size - offset;
}

std::string range_text(std::uint64_t offset, std::uint64_t size) {
  return "bytes " + std::to_string(offset) + " to " +
         (size > UINT64_MAX - offset ? std::string("beyond 2^64") : std::to_string(offset + size));
}

bool has_elf_magic(std::string_view head) {
  return head.substr(0, SELFMAG) == std::string_view(ELFMAG, SELFMAG);
}

// The target and type an ELF header starts with (e_ident, e_type and e_machine lie at
// the same places in both classes); none when `head` holds fewer bytes than that.
struct ElfIdentity {
  ElfTarget target;
  std::uint16_t type = 0;
};

std::optional<ElfIdentity> elf_identity(std::string_view head) {
  constexpr std::size_t kFieldsEnd = 20;
  if (head.size() < kFieldsEnd || !has_elf_magic(head)) return std::nullopt;
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(head[at]); };
  ElfIdentity id;
  id.target.word_size = byte(EI_CLASS);
  id.target.byte_order = byte(EI_DATA);
  const bool big_endian = id.target.byte_order == ELFDATA2MSB;
  const auto half = [&](std::size_t at) {
    return static_cast<std::uint16_t>(big_endian ? (byte(at) << 8) | byte(at + 1)
                                                 : byte(at) | (byte(at + 1) << 8));
  };
  id.type = half(16);
  id.target.machine = half(18);
  return id;
}

// The layout of one ELF class. A program is only read further once its target is this
// machine's, so its fields are in this machine's byte order.
template <class Ehdr, class Phdr, class Dyn>
struct ElfClass {
  // `as_loader`: the file is read as a loader, which has a shared library's form.
  static Result<ElfProgram> read(int fd, std::string_view head, std::uint16_t type,
                                 std::uint64_t file_size, bool as_loader) {
    if (head.size() < sizeof(Ehdr)) {
      return Error{"an ELF file cut short: its header needs " + std::to_string(sizeof(Ehdr)) +
                   " bytes, the file holds " + std::to_string(file_size)};
    }
    Ehdr eh;
    std::memcpy(&eh, head.data(), sizeof eh);
    if (eh.e_ehsize != sizeof(Ehdr)) {
      return Error{"an ELF file whose header size (" + std::to_string(eh.e_ehsize) +
                   " bytes) is not its class's (" + std::to_string(sizeof(Ehdr)) + ")"};
    }
    if (eh.e_phentsize != sizeof(Phdr)) {
      return Error{"an ELF file whose program-header entry size (" +
                   std::to_string(eh.e_phentsize) + " bytes) is not its class's (" +
                   std::to_string(sizeof(Phdr)) + ")"};
    }
    const std::uint64_t table_bytes = std::uint64_t{eh.e_phnum} * sizeof(Phdr);
    if (table_bytes > kMaxProgramHeaderBytes) {
      return Error{"an ELF file with more program headers (" + std::to_string(eh.e_phnum) +
                   ") than the system reads"};
    }
    if (!inside(eh.e_phoff, table_bytes, file_size)) {
      return Error{"an ELF file cut short: its program headers (" +
                   range_text(eh.e_phoff, table_bytes) + ") run past its end (" +
                   std::to_string(file_size) + " bytes)"};
    }
    auto table = read_at(fd, eh.e_phoff, static_cast<std::size_t>(table_bytes));
    if (!table) return Error{table.error()};

    ElfProgram program;
    std::size_t loads = 0;
    std::optional<Phdr> interp;
    std::optional<Phdr> dynamic;
    for (std::size_t i = 0; i < eh.e_phnum; ++i) {
      Phdr ph;
      std::memcpy(&ph, table->data() + i * sizeof(Phdr), sizeof ph);
      if (ph.p_type == PT_LOAD) {
        // A segment with no file part (zero-filled memory alone) maps nothing of the file,
        // wherever its offset points.
        if (ph.p_filesz != 0 && !inside(ph.p_offset, ph.p_filesz, file_size)) {
          return Error{"an ELF file cut short: its loadable segment " + std::to_string(loads + 1) +
                       " (" + range_text(ph.p_offset, ph.p_filesz) + ") runs past its end (" +
                       std::to_string(file_size) + " bytes)"};
        }
        ++loads;
      } else if (ph.p_type == PT_INTERP && !interp) {
        interp = ph;  // the kernel heeds the first
      } else if (ph.p_type == PT_DYNAMIC && !dynamic) {
        dynamic = ph;
      }
    }
    if (loads == 0) return Error{"an ELF file with no loadable segment"};

    if (interp) {
      if (!inside(interp->p_offset, interp->p_filesz, file_size)) {
        return Error{"an ELF file cut short: its loader's name (" +
                     range_text(interp->p_offset, interp->p_filesz) + ") runs past its end (" +
                     std::to_string(file_size) + " bytes)"};
      }
      if (interp->p_filesz < 2 || interp->p_filesz > PATH_MAX) {
        return Error{"an ELF file whose loader's name is " + std::to_string(interp->p_filesz) +
                     " bytes long, which the system does not take"};
      }
      auto name = read_at(fd, interp->p_offset, static_cast<std::size_t>(interp->p_filesz));
      if (!name) return Error{name.error()};
      if (name->back() != '\0') return Error{"an ELF file whose loader's name does not end"};
      program.interpreter = name->substr(0, name->find('\0'));
      if (program.interpreter.empty()) return Error{"an ELF file whose loader's name is empty"};
      return program;
    }
    if (type == ET_DYN && !as_loader && !marked_as_program(fd, dynamic, file_size)) {
      return Error{
          "a shared library, not a program (position-independent, naming no loader "
          "and not marked as a program)"};
    }
    return program;
  }

  // Whether the dynamic section says the file is a program (DF_1_PIE in DT_FLAGS_1),
  // as a static position-independent executable does. A section that does not lie in
  // the file says nothing.
  static bool marked_as_program(int fd, const std::optional<Phdr>& dynamic,
                                std::uint64_t file_size) {
    if (!dynamic || !inside(dynamic->p_offset, dynamic->p_filesz, file_size) ||
        dynamic->p_filesz > kMaxProgramHeaderBytes) {
      return false;
    }
    auto section = read_at(fd, dynamic->p_offset, static_cast<std::size_t>(dynamic->p_filesz));
    if (!section) return false;
    for (std::size_t at = 0; at + sizeof(Dyn) <= section->size(); at += sizeof(Dyn)) {
      Dyn entry;
      std::memcpy(&entry, section->data() + at, sizeof entry);
      if (entry.d_tag == DT_NULL) break;
      if (entry.d_tag == DT_FLAGS_1) return (entry.d_un.d_val & DF_1_PIE) != 0;
    }
    return false;
  }
};

using Elf32 = ElfClass<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn>;
using Elf64 = ElfClass<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn>;

// `as_loader`: see `ElfClass::read`.
Result<ElfProgram> read_elf(int fd, std::string_view head, const ElfTarget& here,
                            bool as_loader = false) {
  if (head.size() < EI_NIDENT + 4) {
    return Error{"an ELF file cut short: it ends at byte " + std::to_string(head.size()) +
                 " of its header"};
  }
  const std::optional<ElfIdentity> id = elf_identity(head);
  if (id->target != here) return Error{"an ELF program for another kind of machine"};
  if (id->type != ET_EXEC && id->type != ET_DYN) {
    return Error{"an ELF file that is not a program"};
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error{"unreadable: " + errno_text(errno)};
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  if (here.word_size == ELFCLASS64) return Elf64::read(fd, head, id->type, file_size, as_loader);
  if (here.word_size == ELFCLASS32) return Elf32::read(fd, head, id->type, file_size, as_loader);
  return Error{"an ELF program of a word size this build does not know"};
}

// The file at the absolute path `path`, open for reading, when it is a regular file
// with an execute bit; `named` ("its interpreter \"/x\"") and why not otherwise. The
// path is followed through links, as the kernel follows it.
Result<Fd> open_executable(const std::string& path, const std::string& named) {
  if (path.front() != '/') return Error{named + " is not an absolute path"};
  // Non-blocking, so that a FIFO there does not hold the open.
  Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) {
    const int err = errno;
    struct stat st {};
    if (err == ENOENT || err == ENOTDIR) return Error{named + " does not exist"};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return Error{named + " is not a regular file"};
    }
    return Error{named + ": " + errno_text(err)};
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return Error{named + ": " + errno_text(errno)};
  if (!S_ISREG(st.st_mode)) return Error{named + " is not a regular file"};
  if ((st.st_mode & 0111) == 0) return Error{named + " is not executable"};
  return file;
}

// The path, with no link on the way, of the file open at `fd`; none when the system
// does not tell it (no /proc) or the file has no path any more.
std::optional<std::string> resolved_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size() || target.front() != '/') {
    return std::nullopt;
  }
  target.resize(static_cast<std::size_t>(n));
  struct stat at_path {};
  struct stat opened {};
  // A removed file is named "PATH (deleted)", and another may stand at PATH by now.
  if (::stat(target.c_str(), &at_path) != 0 || ::fstat(fd, &opened) != 0 ||
      at_path.st_dev != opened.st_dev || at_path.st_ino != opened.st_ino) {
    return std::nullopt;
  }
  return target;
}

// A line in which a loader asked to bind every symbol names one it cannot bind:
// "undefined symbol: NAME[, version V]\t(OBJECT)", OBJECT being what needs it.
struct UnboundLine {
  SymbolKey key;  // NAME[, version V]
  std::string name;
  std::string version;  // empty: none
  std::string needed_by;
};

// A bind run's standard error: its lines that name a symbol not bound, and the rest but
// the complaints about /etc/ld.so.preload.
struct BindWords {
  std::vector<UnboundLine> unbound;
  std::string other;
};

BindWords read_bind_words(std::string_view err) {
  constexpr std::string_view kUndefined = "undefined symbol: ";
  constexpr std::string_view kVersion = ", version ";
  BindWords words;
  const std::string kept = without_preload_complaints(err);
  std::string_view text = kept;
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    const std::size_t end = feed == std::string_view::npos ? text.size() : feed + 1;
    const std::string_view line = text.substr(0, end);
    const std::string_view bare = line.substr(0, line.size() - (line.ends_with('\n') ? 1 : 0));
    text.remove_prefix(end);
    const std::size_t tab = bare.find('\t');
    if (!bare.starts_with(kUndefined) || tab == std::string_view::npos ||
        tab == kUndefined.size() || !bare.substr(tab + 1).starts_with('(') ||
        !bare.ends_with(')') || bare.size() < tab + 3) {
      words.other += line;
      continue;
    }
    UnboundLine unbound;
    const std::string_view key = bare.substr(kUndefined.size(), tab - kUndefined.size());
    unbound.key = SymbolKey(key);
    const std::size_t version = key.find(kVersion);
    unbound.name = key.substr(0, version);
    if (version != std::string_view::npos) unbound.version = key.substr(version + kVersion.size());
    unbound.needed_by = bare.substr(tab + 2, bare.size() - tab - 3);
    words.unbound.push_back(unbound);
  }
  return words;
}

// Whether the loader open at `fd` (`named` "its loader \"/x\"") is one the kernel
// would map: a whole ELF program of this machine's kind, in a shared library's form or
// not, that names no loader of its own, as the kernel follows one and never a second.
Result<void> check_loader(int fd, const std::string& named, const ElfTarget& here) {
  auto head = read_head(fd);
  if (!head) return Error{named + " is unreadable: " + head.error()};
  if (head->starts_with("#!")) {
    return Error{named + " is a \"#!\" script, which the system does not run as a loader"};
  }
  const std::optional<ElfIdentity> id = elf_identity(*head);
  if (!id || id->target != here) return Error{named + " is not an ELF program for this machine"};
  auto elf = read_elf(fd, *head, here, /*as_loader=*/true);
  if (!elf) return Error{named + " is no whole program: " + elf.error()};
  if (!elf->interpreter.empty()) {
    return Error{named + " names a loader of its own (" + shown(elf->interpreter) +
                 "), which the system does not follow"};
  }
  return {};
}

// The loader open at `fd` (at `loader`; `named` "its loader \"/x\"") started with `args`
// and `environment` as its whole environment, and its answer read within the bounds
// (`answer_of`): the one way a loader starts here. An error when it did not start, or
// answer in time.
Result<CommandOutput> run_loader(int fd, const std::string& loader, const std::string& named,
                                 const std::vector<std::string>& args,
                                 const std::vector<std::string>& environment,
                                 const RunnableOptions& options) {
  auto child = Child::spawn_opened(fd, loader, args, -1, -1, environment, ChildGroup::own);
  if (!child) return Error{named + " did not start: " + child.error()};
  auto answer = answer_of(*child, options.loader_timeout);
  if (!answer) {
    if (answer.error() == kCollectTimedOut) {
      return Error{named + " gave no answer within " +
                   std::to_string(options.loader_timeout.count()) + " ms"};
    }
    return Error{named + ": " + answer.error()};
  }
  return answer;
}

// Whether a loader's `answer` is a plain success: no signal, status 0, standard error
// that `judge_err` passes and at least a line listed (every program it loads is listed,
// the loader at least; silence is no loader's).
Result<void> judge_answer(CommandOutput answer, const std::string& named,
                          const RunnableOptions& options,
                          const std::function<Result<void>(const std::string& err)>& judge_err) {
  // Before the words are cut short, which could leave part of the folder's path.
  if (!options.folder.empty()) {
    answer.out = replace_all(answer.out, options.folder.string(), options.folder_shown);
    answer.err = replace_all(answer.err, options.folder.string(), options.folder_shown);
  }
  const std::string words = !answer.err.empty() ? answer.err : answer.out;
  if (answer.signal) {
    return Error{named + " was killed by " + signal_name(*answer.signal) +
                 (words.empty() ? std::string() : ": " + first_words(words))};
  }
  if (answer.exit_code != 0) {
    return Error{named + " reports (status " + std::to_string(answer.exit_code.value_or(-1)) +
                 "): " + (words.empty() ? std::string("nothing") : first_words(words))};
  }
  if (auto err = judge_err(answer.err); !err) return err;
  if (answer.out.empty()) return Error{named + " gave no answer"};
  return {};
}

// The loader's answers about the program at `path`. The loader run is the program's own
// (PT_INTERP): it is what the kernel starts, with the search paths, symbol versions and
// symbols it resolves with, and the program may name another than this process's. It
// runs with no environment but what each question needs, so that no LD_LIBRARY_PATH or
// LD_PRELOAD of this process finds a library the program would not find when started
// from a login. With `collected`, only the symbols it cannot bind are gathered there,
// and none refuses.
Result<void> ask_loader(const std::string& loader, const fs::path& path, const ElfTarget& here,
                        const RunnableOptions& options, std::set<SymbolKey>* collected) {
  const std::string named = "its loader " + shown(loader);
  auto file = open_executable(loader, named);
  if (!file) return Error{file.error()};
  if (auto is = check_loader(file->get(), named, here); !is) return is;

  if (collected == nullptr) {
    // A missing library ends the answer with status 127; a missing symbol version is
    // only told on standard error, with status 0. The bind run below would tell the
    // first by a line on standard output alone.
    auto listed = run_loader(file->get(), loader, named, {"--list", path.string()}, {}, options);
    if (!listed) return Error{listed.error()};
    const auto words_refuse = [&](const std::string& err) -> Result<void> {
      if (err.empty()) return {};
      return Error{named + " reports: " + first_words(err)};
    };
    auto plain = judge_answer(std::move(*listed), named, options, words_refuse);
    if (!plain) return plain;
  }
  // Told to bind every symbol the program and its libraries need and to name those it
  // cannot, as `ldd -r` asks; not with `--list`, which turns the binding off. (A loader
  // that does not know LD_TRACE_LOADED_OBJECTS, as the GNU C library's does, would run
  // the program here, bounded as any loader run is.)
  auto bound = run_loader(file->get(), loader, named, {path.string()},
                          {"LD_TRACE_LOADED_OBJECTS=1", "LD_WARN=yes", "LD_BIND_NOW=yes"}, options);
  if (!bound) return Error{bound.error()};
  if (collected != nullptr) {
    if (bound->signal || bound->exit_code != 0) return Error{named + " did not answer plainly"};
    for (const UnboundLine& line : read_bind_words(bound->err).unbound) {
      collected->insert(line.key);
    }
    return {};
  }
  return judge_answer(std::move(*bound), named, options, [&](const std::string& err) {
    return check_bind_answer(loader, err, options);
  });
}

// `check_runnable` for a file that `scripts` "#!" scripts lead to; with `collected`,
// `unbound_symbols` (see `ask_loader`).
Result<void> check_from(int fd, const fs::path& path, const ElfTarget& here,
                        const RunnableOptions& options, int scripts,
                        std::set<SymbolKey>* collected);

// Checks that the "#!" line `head` starts with names an interpreter that starts here;
// an error says why not. The line is read as the kernel reads it: blanks after "#!"
// skipped, the name ended by a blank, a line feed, a NUL byte or the file's end (`whole`
// says the head is the whole file). `scripts` counts the scripts before this one on the
// way from the program started.
Result<void> check_script(std::string_view head, bool whole, const ElfTarget& here,
                          const RunnableOptions& options, int scripts,
                          std::set<SymbolKey>* collected) {
  if (scripts + 1 > kMaxScripts) return Error{std::string(kTooDeep)};
  std::string_view line = head.substr(2);
  line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
  const std::size_t end = line.find_first_of(std::string_view(" \t\n\0", 4));
  if (end == std::string_view::npos && !whole) {
    return Error{"its \"#!\" line is longer than the system reads"};
  }
  const std::string interpreter(line.substr(0, end));
  if (interpreter.empty()) return Error{"its \"#!\" line names no interpreter"};
  const std::string named = "its interpreter " + shown(interpreter);
  auto file = open_executable(interpreter, named);
  if (!file) return Error{file.error()};
  // The loader is given the file checked by the path links lead to, as the kernel runs
  // it: the loader takes $ORIGIN from the path it is given, the kernel from the file.
  const std::string resolved = resolved_path(file->get()).value_or(interpreter);
  if (auto runs = check_from(file->get(), resolved, here, options, scripts + 1, collected); !runs) {
    // Said once, of the first interpreter, rather than of each script on the way.
    if (runs.error() == kTooDeep) {
      if (scripts > 0) return runs;
      return Error{named + " leads through " + std::string(kTooDeep) + " (" +
                   std::to_string(kMaxScripts) + ", this program included)"};
    }
    return Error{named + " cannot start: " + runs.error()};
  }
  return {};
}

Result<void> check_from(int fd, const fs::path& path, const ElfTarget& here,
                        const RunnableOptions& options, int scripts,
                        std::set<SymbolKey>* collected) {
  auto head = read_head(fd);
  if (!head) return Error{"unreadable: " + head.error()};
  if (head->starts_with("#!")) {
    return check_script(*head, head->size() < kProgramHead, here, options, scripts, collected);
  }
  if (!has_elf_magic(*head)) return Error{"neither an ELF program nor a \"#!\" script"};
  auto elf = read_elf(fd, *head, here);
  if (!elf) return Error{elf.error()};
  if (elf->interpreter.empty() || !options.ask_loader) return {};
  return ask_loader(elf->interpreter, path, here, options, collected);
}

}  // namespace

Result<ElfTarget> running_target() {
  Fd exe(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  if (!exe.valid()) return Error{"could not open the running executable: " + errno_text(errno)};
  auto head = read_head(exe.get());
  if (!head) return Error{"could not read the running executable: " + head.error()};
  const std::optional<ElfIdentity> id = elf_identity(*head);
  if (!id) return Error{"the running executable has no ELF header"};
  return id->target;
}

Result<ElfProgram> read_elf_program(int fd, const ElfTarget& here) {
  auto head = read_head(fd);
  if (!head) return Error{"unreadable: " + head.error()};
  if (!has_elf_magic(*head)) return Error{"not an ELF file"};
  return read_elf(fd, *head, here);
}

Result<void> check_runnable(int fd, const fs::path& path, const ElfTarget& here,
                            const RunnableOptions& options) {
  return check_from(fd, path, here, options, 0, nullptr);
}

Result<std::set<SymbolKey>> unbound_symbols(int fd, const fs::path& path, const ElfTarget& here,
                                            const RunnableOptions& options) {
  std::set<SymbolKey> unbound;
  if (auto asked = check_from(fd, path, here, options, 0, &unbound); !asked) {
    return Error{asked.error()};
  }
  return unbound;
}

Result<void> check_bind_answer(std::string_view loader, std::string_view err,
                               const RunnableOptions& options) {
  const std::string named = "its loader " + shown(loader);
  const BindWords words = read_bind_words(
      options.folder.empty() ? std::string(err)
                             : replace_all(err, options.folder.string(), options.folder_shown));
  std::vector<const UnboundLine*> refused;
  if (!words.unbound.empty()) {
    const std::set<SymbolKey> already =
        options.unbound_already ? options.unbound_already() : std::set<SymbolKey>{};
    std::set<SymbolKey> named_once;  // each object that needs a symbol names it again
    for (const UnboundLine& line : words.unbound) {
      if (!already.contains(line.key) && named_once.insert(line.key).second) {
        refused.push_back(&line);
      }
    }
  }
  if (!refused.empty()) {
    const UnboundLine& first = *refused.front();
    std::string why = named + " cannot bind the symbol " + shown_clipped(first.name);
    if (!first.version.empty()) why += " (version " + shown_clipped(first.version) + ")";
    why += " that " + shown_clipped(first.needed_by) + " needs";
    if (refused.size() == 1) return Error{why + ": no library here has it"};
    return Error{why + ", nor " + std::to_string(refused.size() - 1) +
                 " more: no library here has them"};
  }
  if (!words.other.empty()) return Error{named + " reports: " + first_words(words.other)};
  return {};
}

Result<void> helper_answers(int program_fd, std::string_view name,
                            std::chrono::milliseconds timeout) {
  const std::string helper(name);
  auto child = Child::spawn_opened(program_fd, helper, {}, -1, -1, {}, ChildGroup::own);
  if (!child) return Error{child.error()};
  auto answer = answer_of(*child, timeout);
  const std::string asked = "started without arguments, it ";
  if (!answer) {
    if (answer.error() == kCollectTimedOut) {
      return Error{asked + "did not end within " + std::to_string(timeout.count()) + " ms"};
    }
    return Error{asked + "could not be read: " + answer.error()};
  }
  const std::string said = answer->err.empty() ? std::string(" and said nothing")
                                               : " and said \"" + first_words(answer->err) + "\"";
  if (answer->signal) return Error{asked + "was killed by " + signal_name(*answer->signal) + said};
  if (answer->exit_code != 2) {
    return Error{asked + "ended with status " + std::to_string(answer->exit_code.value_or(-1)) +
                 said + ", not with status 2 and its usage line"};
  }
  if (!answer->err.starts_with("usage: " + helper)) {
    return Error{asked + "ended with status 2" + said + ", not with its usage line"};
  }
  return {};
}

}  // namespace vantrel
