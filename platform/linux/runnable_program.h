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
// loader that is not an absolute path to an existing executable regular file, or whose
// answer to `LOADER --list PROGRAM` (run with an empty environment, bounded in time and
// output) is not a plain success: a status other than 0, a signal, no answer in time,
// any text on standard error (a symbol version missing here is reported only there,
// with status 0) but the loader's word that an entry of /etc/ld.so.preload cannot be
// loaded (every program here runs regardless), or no line at all; a "#!" line longer
// than the kernel reads, naming no interpreter, a relative one, or one that cannot
// start, and a chain of scripts deeper than the kernel follows. An interpreter reached
// through links is asked about by the path they lead to, as the kernel runs it.
//
// A helper proves itself apart (`helper_answers`): started once without arguments and
// with an empty environment, it must end with status 2 and its usage line, as the
// built helpers do. Nothing else here starts a program other than a loader.
//
// Each loader run and helper start leads a process group of its own. Its answer is
// taken once it has ended and what it wrote by then is read, even while something it
// started still holds its output open; its whole group is then killed, as it is when
// the time or output bound passes first. Nothing a check started runs on after it.
#include <chrono>
#include <cstdint>
#include <filesystem>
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

// How far `check_runnable` goes.
struct RunnableOptions {
  // Asks each loader named whether every library and symbol version the program needs
  // resolves here (one short child per ELF program that names one). Off, the files are
  // only read.
  bool ask_loader = true;
  // The bound on each loader's answer.
  std::chrono::milliseconds loader_timeout{5000};
  // A folder (empty: none) that a loader's words name as `folder_shown` instead: a
  // path of the user's folders says nothing of why a program cannot start.
  std::filesystem::path folder;
  std::string folder_shown;
};

// Checks that the regular file open at `fd` (readable, from its start), which lies at
// the absolute path `path`, is a program this machine can start (see above). `path` is
// what a loader is given; the caller makes sure nothing can take the file's place there
// meanwhile.
// An error says why not, in words that follow the program's name ("an ELF program for
// another kind of machine", "its interpreter \"/x\" does not exist", "its loader
// \"/lib/ld.so\" reports: ..."); loader texts have their control characters escaped.
Result<void> check_runnable(int fd, const std::filesystem::path& path, const ElfTarget& here,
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
