#pragma once
// Whether a file is a program this machine can start, told before it is relied on.
//
// Supported: ELF executables and position-independent executables made for the running
// executable's word size, byte order and machine, linked against libraries through the
// loader they name or linked statically (a static position-independent one included,
// which marks itself as a program with DF_1_PIE); "#!" scripts whose interpreter is
// such a program, or another such script, as deep as the kernel follows (five scripts
// in a chain).
// Refused: a file that is neither; an ELF file that is cut short or does not hold
// together (a header or program-header entry size other than its class's, program
// headers or the file part of a loadable segment past the end of the file, no loadable
// segment, a loader name that is not a NUL-terminated string inside the file); a shared
// library (position-independent, naming no loader and not marked as a program); a
// loader that is not an absolute path to an existing executable regular file holding a
// whole ELF program for this machine that names no loader of its own (the kernel
// follows one, never a second; a "#!" script is no loader either); a loader whose
// answers about the program are not a plain success. It is asked twice, with an empty
// environment save what each run needs and bounded in time and output: first
// `LOADER --list PROGRAM`, which tells a library missing here (status 127) and a symbol
// version missing here (on standard error, with status 0); then, that passed,
// `LOADER PROGRAM` with LD_TRACE_LOADED_OBJECTS, LD_BIND_NOW and LD_WARN set, which
// binds every symbol the program and its libraries need, functions included (the build
// binds them lazily, as they are first called), and names each it cannot bind on
// standard error ("undefined symbol: NAME[, version V]\t(OBJECT)"), again with status
// 0. A run fails on a status other than 0, a signal, no answer in time, text on
// standard error but those lines and the loader's word that an entry of
// /etc/ld.so.preload cannot be loaded (every program here runs regardless), or no line
// on standard output; the second fails on any symbol it cannot bind too, but those
// that the caller says this machine already lives without (`unbound_already`).
// Also refused: a "#!" line longer than the kernel reads, naming no interpreter, a
// relative one, or one that cannot start, and a chain of scripts deeper than the kernel
// follows. An interpreter reached through links is asked about by the path they lead
// to, as the kernel runs it.
//
// A helper proves itself apart (`helper_answers`): started once without arguments and
// with an empty environment, it must end with status 2 and its usage line, as the
// built helpers do. Nothing else here starts a program other than a loader.
//
// Each loader run and helper start leads a process group of its own. Its answer is
// taken once it has ended and what it wrote by then is read, even while something it
// started still holds its output open; its whole group is then killed, as it is when
// the time or output bound passes first. Nothing a check started runs on after it,
// unless it left the group.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace vantrel {

// What decides whether the kernel here runs an ELF file: its word size and byte order
// and the processor it is made for.
struct ElfTarget {
  unsigned char word_size = 0;   // ELFCLASS32, ELFCLASS64
  unsigned char byte_order = 0;  // ELFDATA2LSB, ELFDATA2MSB
  std::uint16_t machine = 0;     // EM_X86_64, ...
  bool operator==(const ElfTarget&) const = default;
};

// The target of the running executable: a program must share it to run here. An error
// when that executable cannot be read or holds no ELF header.
Result<ElfTarget> running_target();

// What reading an ELF program found that starting it depends on.
struct ElfProgram {
  std::string interpreter;  // its loader (PT_INTERP); empty: it names none (static)
};

// Reads the ELF file open at `fd` (from its start) as the kernel would before it starts
// it: an error saying why it is not a whole, consistent program for `here` ("an ELF
// file cut short: ...", "a shared library, not a program", ...). Starts nothing.
Result<ElfProgram> read_elf_program(int fd, const ElfTarget& here);

// A symbol's key in a loader's "undefined symbol: " line: its name, and ", version V"
// when it is wanted under a version; the same whichever object needs it.
using SymbolKey = std::string;

// How far `check_runnable` goes.
struct RunnableOptions {
  // Asks each loader named whether every library, symbol version and symbol the program
  // needs resolves here (two short children per ELF program that names one). Off, the
  // files are only read.
  bool ask_loader = true;
  // The bound on each loader's answer.
  std::chrono::milliseconds loader_timeout{5000};
  // A folder (empty: none) that a loader's words name as `folder_shown` instead: a
  // path of the user's folders says nothing of why a program cannot start.
  std::filesystem::path folder;
  std::string folder_shown;
  // The symbols that are no reason to refuse the program, as the program it replaces
  // cannot bind them here either: asked once a loader names a symbol it cannot bind,
  // never otherwise. Unset, every such symbol refuses.
  std::function<std::set<SymbolKey>()> unbound_already;
};

// Checks that the regular file open at `fd` (readable, from its start), which lies at
// the absolute path `path`, is a program this machine can start (see above). `path` is
// what a loader is given; the caller makes sure nothing can take the file's place there
// meanwhile.
// An error says why not, in words that follow the program's name ("an ELF program for
// another kind of machine", "its interpreter \"/x\" does not exist", "its loader
// \"/lib/ld.so\" reports: ...", "its loader \"/lib/ld.so\" cannot bind the symbol
// \"f\" that \"/x/prog\" needs: no library here has it"); loader texts have their
// control characters escaped.
Result<void> check_runnable(int fd, const std::filesystem::path& path, const ElfTarget& here,
                            const RunnableOptions& options = {});

// The symbols that the loader of the program open at `fd` (at `path`), or of the ELF
// program its "#!" scripts lead to, cannot bind for it here, asked as `check_runnable`
// asks (the `--list` run left out): what `unbound_already` gives for the program a new
// one replaces. None for a program that names no loader; an error when the file is no
// program that starts here as far as its loader, or the loader does not end with
// status 0.
Result<std::set<SymbolKey>> unbound_symbols(int fd, const std::filesystem::path& path,
                                            const ElfTarget& here,
                                            const RunnableOptions& options = {});

// Judges the standard error of a loader (named `loader`, as the program's PT_INTERP
// says) asked to bind every symbol: its lines that name a symbol it cannot bind refuse,
// but for those `options.unbound_already` gives; any other line but a complaint about
// /etc/ld.so.preload refuses too. Paths under `options.folder` are named as
// `folder_shown`.
Result<void> check_bind_answer(std::string_view loader, std::string_view err,
                               const RunnableOptions& options = {});

// The helper open at `program_fd` (from `open_program`; its file is what runs, whatever
// lies at its path), started once without arguments, with an empty environment and
// /dev/null as standard input, ends within `timeout` with status 2 and standard error
// starting "usage: NAME" (`name` is also its argv[0]; the loader's word about an entry
// of /etc/ld.so.preload before it does not count); what it leaves running is killed
// with it (see above). An error says what it did instead: started not at all, ended
// with another status or by a signal (named), took longer, or said something else (its
// first words, control characters escaped).
Result<void> helper_answers(int program_fd, std::string_view name,
                            std::chrono::milliseconds timeout = std::chrono::milliseconds{5000});

}  // namespace vantrel
