// The reading of ELF programs, on headers made here byte by byte: each bound at its
// edge, where the build's own programs never stand.
#include "platform/linux/runnable_program.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/process.h"
#include "tests/support/temp_dir.h"

namespace vantrel {
namespace {

// A 64-bit ELF file for this machine: its header, its program headers right after it
// (unless the header says otherwise), then `tail`; cut or padded to `size` when set.
struct Image {
  // The ELF header, value-initialised so that every field `static_executable` leaves unset is
  // zero.
  Elf64_Ehdr eh{};
  // Written by `bytes` straight after the header, wherever `eh.e_phoff` points, so a case can move
  // the offset without moving the table.
  std::vector<Elf64_Phdr> ph;
  std::string tail;
  // When set, `bytes` cuts the image to this many bytes or pads it with zeros, after the tail is
  // added.
  std::optional<std::size_t> size;

  // The offset at which the tail starts after `headers` program headers: 64 + 56 per header, so
  // 120 for one and 176 for two.
  static constexpr std::size_t kTailAt(std::size_t headers) {
    return sizeof(Elf64_Ehdr) + headers * sizeof(Elf64_Phdr);
  }
  std::size_t tail_at() const { return kTailAt(ph.size()); }

  // Lays out header, table and tail in that order; the header and table are copied as raw structs,
  // in this machine's byte order.
  std::string bytes() const {
    std::string out(tail_at(), '\0');
    std::memcpy(out.data(), &eh, sizeof eh);
    std::memcpy(out.data() + sizeof eh, ph.data(), ph.size() * sizeof(Elf64_Phdr));
    out += tail;
    // A cut can fall anywhere: a size of 10 ends the file inside the header's identity bytes.
    if (size) out.resize(*size, '\0');
    return out;
  }
};

// A segment whose size in memory equals its size in the file, so nothing is zero-filled unless a
// case raises `p_memsz`; all other fields stay zero.
Elf64_Phdr segment(std::uint32_t type, std::uint64_t offset, std::uint64_t filesz) {
  Elf64_Phdr ph{};
  ph.p_type = type;
  ph.p_offset = offset;
  ph.p_filesz = filesz;
  ph.p_memsz = filesz;
  return ph;
}

// Each pair becomes one raw `Elf64_Dyn`, 16 bytes here; the entries are not given a `DT_NULL`
// unless the caller lists one.
std::string dynamic_entries(const std::vector<std::pair<std::int64_t, std::uint64_t>>& entries) {
  std::string out;
  for (const auto& [tag, value] : entries) {
    Elf64_Dyn d{};
    d.d_tag = tag;
    d.d_un.d_val = value;
    out.append(reinterpret_cast<const char*>(&d), sizeof d);
  }
  return out;
}

// A loader path used only as the name a program carries; its file is not opened by the cases that
// use it.
constexpr char kLoader[] = "/lib64/ld-linux-x86-64.so.2";

// A static executable: the header, one program header, 64 bytes of code, all loaded.
Image static_executable(const ElfTarget& here) {
  // The identity bytes, class, byte order and machine come from the running target, so the reader
  // sees a program built for this machine.
  Image image;
  std::memcpy(image.eh.e_ident, ELFMAG, SELFMAG);
  image.eh.e_ident[EI_CLASS] = here.word_size;
  image.eh.e_ident[EI_DATA] = here.byte_order;
  image.eh.e_ident[EI_VERSION] = EV_CURRENT;
  image.eh.e_type = ET_EXEC;
  image.eh.e_machine = here.machine;
  image.eh.e_version = EV_CURRENT;
  // The table sits right after the 64-byte header, so `bytes` and this offset agree until a case
  // changes one of them.
  image.eh.e_phoff = sizeof(Elf64_Ehdr);
  image.eh.e_ehsize = sizeof(Elf64_Ehdr);
  image.eh.e_phentsize = sizeof(Elf64_Phdr);
  image.eh.e_phnum = 1;
  // 64 filler bytes standing for the program's code; only their count matters to the reader.
  image.tail = std::string(64, '\x90');
  // One loadable segment from offset 0 covering the whole file: 120 bytes of headers plus 64 of
  // tail, 184 in all, the end the "past its end" cases measure against.
  image.ph.push_back(segment(PT_LOAD, 0, Image::kTailAt(1) + image.tail.size()));
  return image;
}

// The image's program headers grown to `count`, the rest PT_NULL, each field kept.
void with_headers(Image& image, std::size_t count) {
  // The new entries are PT_NULL, so the reader skips them; entries already present keep their
  // fields.
  image.ph.resize(count, segment(PT_NULL, 0, 0));
  image.eh.e_phnum = static_cast<std::uint16_t>(count);
  // The table grew, so the first segment is stretched to the file's new end: with two headers, 176
  // + 64 = 240 bytes.
  image.ph[0].p_filesz = image.tail_at() + image.tail.size();
}

// The tail gets `bytes` at its end, and a segment of `type` covering them.
void with_segment(Image& image, std::uint32_t type, const std::string& bytes) {
  // The header is added first because it moves the tail 56 bytes on; computing `at` before this
  // would point the segment 56 bytes short.
  with_headers(image, image.ph.size() + 1);
  // With one header before the call: the tail starts at 176, so a 28-byte loader name lands at
  // bytes 240 to 268.
  const std::size_t at = image.tail_at() + image.tail.size();
  image.tail += bytes;
  image.ph.back() = segment(type, at, bytes.size());
  // The first segment is stretched again to cover the bytes just appended, so only the new
  // segment's content differs from a whole program.
  image.ph[0].p_filesz = image.tail_at() + image.tail.size();
}

// The length of the whole image as built, `size` included, for cases that place a segment relative
// to it.
std::size_t file_size(const Image& image) { return image.bytes().size(); }

struct ElfCase {
  const char* name;
  // Applied to a fresh static executable before its bytes are built.
  std::function<void(Image&)> change;
  // Matched as a substring of the error, so a case may give only the part it cares about.
  std::string error;          // part of the error; empty: read as a program
  std::string interpreter{};  // what a program read names
};

// Lets the test's output name a case by `name` instead of dumping its bytes, which include a
// `std::function`.
void PrintTo(const ElfCase& c, std::ostream* os) { *os << c.name; }

class ElfReading : public ::testing::TestWithParam<ElfCase> {};

TEST_P(ElfReading, TellsAWholeProgramFromWhatTheKernelWouldRefuse) {
  const ElfCase& c = GetParam();
  auto here = running_target();
  ASSERT_TRUE(here.ok()) << here.error();
  // The header structs here are the 64-bit ones, so a 32-bit running target cannot read them as
  // its own.
  if (here->word_size != ELFCLASS64) GTEST_SKIP() << "the images here are 64-bit";
  Image image = static_executable(*here);
  c.change(image);
  const std::string bytes = image.bytes();
  // The image lives in an anonymous in-memory file, so nothing is left on disk; the reader gets it
  // only through this descriptor.
  Fd file(::memfd_create("elf", MFD_CLOEXEC));
  ASSERT_TRUE(file.valid());
  // A short write would hand the reader a file other than the image and make the case test the
  // wrong bytes.
  ASSERT_EQ(::write(file.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));

  auto read = read_elf_program(file.get(), *here);
  if (c.error.empty()) {
    ASSERT_TRUE(read.ok()) << read.error();
    // An empty `interpreter` in the case means a program that names no loader.
    EXPECT_EQ(read->interpreter, c.interpreter);
  } else {
    ASSERT_FALSE(read.ok()) << "read as a program";
    EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
  }
}

constexpr std::size_t kHeaders = Image::kTailAt(1);  // 120: where a one-entry table ends

INSTANTIATE_TEST_SUITE_P(
    Images, ElfReading,
    ::testing::Values(
        ElfCase{"static_executable", [](Image&) {}, ""},
        ElfCase{"cut_in_its_identity", [](Image& i) { i.size = 10; },
                "an ELF file cut short: it ends at byte 10 of its header"},
        ElfCase{"cut_in_its_header", [](Image& i) { i.size = 63; },
                "its header needs 64 bytes, the file holds 63"},
        ElfCase{"for_another_machine", [](Image& i) { i.eh.e_machine ^= 0x55; },
                "an ELF program for another kind of machine"},
        ElfCase{"an_object_file", [](Image& i) { i.eh.e_type = ET_REL; },
                "an ELF file that is not a program"},
        ElfCase{"header_size_one_short", [](Image& i) { i.eh.e_ehsize = 63; },
                "header size (63 bytes) is not its class's (64)"},
        ElfCase{"header_size_one_over", [](Image& i) { i.eh.e_ehsize = 65; },
                "header size (65 bytes)"},
        ElfCase{"entry_size_of_the_other_class",
                [](Image& i) { i.eh.e_phentsize = sizeof(Elf32_Phdr); },
                "program-header entry size (32 bytes) is not its class's (56)"},
        // The table ending exactly where the file does is whole.
        ElfCase{"program_headers_end_with_the_file",
                [](Image& i) {
                  // With no tail the file is 120 bytes, exactly where the one-entry table ends.
                  i.tail.clear();
                  i.ph[0].p_filesz = kHeaders;
                },
                ""},
        ElfCase{"program_headers_one_byte_past_the_end",
                [](Image& i) {
                  // The segment is shrunk with the file so that the table running one byte past
                  // the 119-byte end is the only fault.
                  i.tail.clear();
                  i.ph[0].p_filesz = kHeaders - 1;
                  i.size = kHeaders - 1;
                },
                "its program headers (bytes 64 to 120) run past its end (119 bytes)"},
        // An offset near 2^64: the end wraps round to a small number unless checked.
        ElfCase{"program_headers_at_the_top_of_the_range",
                [](Image& i) { i.eh.e_phoff = UINT64_MAX - 8; },
                "its program headers (bytes 18446744073709551607 to beyond 2^64) run past"},
        ElfCase{"more_program_headers_than_the_kernel_reads",
                [](Image& i) { i.eh.e_phnum = 65536 / sizeof(Elf64_Phdr) + 1; },
                "more program headers (1171) than the system reads"},
        ElfCase{"no_program_headers", [](Image& i) { i.eh.e_phnum = 0; }, "no loadable segment"},
        ElfCase{"no_loadable_segment", [](Image& i) { i.ph[0].p_type = PT_NOTE; },
                "no loadable segment"},
        ElfCase{"segment_one_byte_past_the_end", [](Image& i) { i.ph[0].p_filesz += 1; },
                "its loadable segment 1 (bytes 0 to 185) runs past its end (184 bytes)"},
        ElfCase{"segment_at_the_top_of_the_range",
                [](Image& i) {
                  // Offset UINT64_MAX plus 2 bytes would wrap to 1, well inside the file, unless
                  // the end is checked before adding.
                  i.ph[0].p_offset = UINT64_MAX;
                  i.ph[0].p_filesz = 2;
                },
                "its loadable segment 1 (bytes 18446744073709551615 to beyond 2^64)"},
        ElfCase{"second_segment_past_the_end",
                [](Image& i) {
                  // After `with_headers(i, 2)` the file is 240 bytes; a segment from 100 with that
                  // length ends at 340.
                  with_headers(i, 2);
                  // `file_size` is called after the table grows, so the length counts both
                  // headers.
                  i.ph[1] = segment(PT_LOAD, 100, file_size(i));
                },
                "its loadable segment 2 (bytes 100 to "},
        // Memory beyond the file part is zero-filled, not read.
        ElfCase{"segment_larger_in_memory_than_in_the_file",
                [](Image& i) { i.ph[0].p_memsz = 1 << 20; }, ""},
        // Zero-filled memory alone maps nothing of the file, wherever its offset points.
        ElfCase{"segment_with_no_file_part_past_the_end",
                [](Image& i) {
                  // The offset lies 4096 bytes past the file's end, yet with no file part the
                  // segment reads nothing from it.
                  with_headers(i, 2);
                  i.ph[1] = segment(PT_LOAD, file_size(i) + 4096, 0);
                  i.ph[1].p_memsz = 4096;
                },
                ""},
        ElfCase{"loader_named",
                [](Image& i) {
                  // A position-independent program that names its loader; the case expects the
                  // reader to give back the name without its NUL.
                  i.eh.e_type = ET_DYN;
                  // The name is given with its terminating NUL, 28 bytes for this path.
                  with_segment(i, PT_INTERP, std::string(kLoader, sizeof kLoader));
                },
                "", kLoader},
        ElfCase{"loader_name_without_its_nul",
                [](Image& i) { with_segment(i, PT_INTERP, std::string(kLoader)); },
                "loader's name does not end"},
        ElfCase{"loader_name_past_the_end",
                [](Image& i) {
                  // The PT_INTERP segment is the last bytes of the file, so one byte more in its
                  // size runs it one byte past the end.
                  with_segment(i, PT_INTERP, std::string(kLoader, sizeof kLoader));
                  i.ph.back().p_filesz += 1;
                },
                "an ELF file cut short: its loader's name"},
        ElfCase{"loader_name_of_one_byte",
                [](Image& i) { with_segment(i, PT_INTERP, std::string(1, '\0')); },
                "loader's name is 1 bytes long"},
        ElfCase{"loader_name_empty",
                [](Image& i) { with_segment(i, PT_INTERP, std::string(2, '\0')); },
                "loader's name is empty"},
        // Position-independent and naming no loader: a library, unless it says otherwise.
        ElfCase{"shared_library", [](Image& i) { i.eh.e_type = ET_DYN; },
                "a shared library, not a program"},
        ElfCase{"static_pie",
                [](Image& i) {
                  // Position-independent with the PIE flag in DT_FLAGS_1 and no loader: read as a
                  // program that loads itself.
                  i.eh.e_type = ET_DYN;
                  with_segment(i, PT_DYNAMIC,
                               dynamic_entries({{DT_FLAGS_1, DF_1_NOW | DF_1_PIE}, {DT_NULL, 0}}));
                },
                ""},
        ElfCase{
            "library_with_other_flags",
            [](Image& i) {
              i.eh.e_type = ET_DYN;
              with_segment(i, PT_DYNAMIC, dynamic_entries({{DT_FLAGS_1, DF_1_NOW}, {DT_NULL, 0}}));
            },
            "a shared library"},
        ElfCase{
            "program_flag_after_the_end_of_the_section",
            [](Image& i) {
              // DT_NULL ends the dynamic entries, so the PIE flag after it is never seen and the
              // file counts as a library.
              i.eh.e_type = ET_DYN;
              with_segment(i, PT_DYNAMIC, dynamic_entries({{DT_NULL, 0}, {DT_FLAGS_1, DF_1_PIE}}));
            },
            "a shared library"},
        ElfCase{
            "dynamic_section_past_the_end",
            [](Image& i) {
              // The dynamic segment runs one byte past the file; the case expects the flag to go
              // unread and the file to count as a library, not as a file cut short.
              i.eh.e_type = ET_DYN;
              with_segment(i, PT_DYNAMIC, dynamic_entries({{DT_FLAGS_1, DF_1_PIE}, {DT_NULL, 0}}));
              i.ph.back().p_filesz += 1;
            },
            "a shared library"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A loader is what the kernel maps before the program: a whole ELF program for this
// machine that names no loader of its own. Each is refused before it is started.
struct LoaderCase {
  const char* name;
  // Given the running target, so a case can build a loader for this machine or deliberately for
  // another.
  std::function<std::string(const ElfTarget&)> loader;  // its bytes
  // Compared as the whole remainder of the error after the quoted loader path.
  std::string why;                                      // after "its loader \"PATH\" "
};

void PrintTo(const LoaderCase& c, std::ostream* os) { *os << c.name; }

class LoaderReading : public ::testing::TestWithParam<LoaderCase> {};

TEST_P(LoaderReading, RefusesALoaderTheKernelWouldNotRun) {
  const LoaderCase& c = GetParam();
  auto here = running_target();
  ASSERT_TRUE(here.ok()) << here.error();
  if (here->word_size != ELFCLASS64) GTEST_SKIP() << "the images here are 64-bit";
  testing::TempDir dir;
  // A real file the kernel could map, since the program under test names it by path.
  const std::string loader = (dir.path() / "ld.so").string();
  testing::write_test_executable(loader, c.loader(*here));
  Image image = static_executable(*here);
  // ET_DYN with a PT_INTERP: a dynamically linked program, so the check reaches its loader.
  image.eh.e_type = ET_DYN;
  // The loader's path with its NUL, the form a loader name must take to be read.
  with_segment(image, PT_INTERP, std::string(loader.c_str(), loader.size() + 1));
  const std::string bytes = image.bytes();
  Fd file(::memfd_create("elf", MFD_CLOEXEC));
  ASSERT_TRUE(file.valid());
  ASSERT_EQ(::write(file.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));

  // The path through /proc/self/fd names the in-memory file, as the kernel would open it.
  auto runs = check_runnable(file.get(), "/proc/self/fd/" + std::to_string(file.get()), *here);
  ASSERT_FALSE(runs.ok()) << "refused nothing";
  EXPECT_EQ(runs.error(), "its loader \"" + loader + "\" " + c.why);
}

INSTANTIATE_TEST_SUITE_P(
    Loaders, LoaderReading,
    ::testing::Values(
        LoaderCase{"a_script", [](const ElfTarget&) { return std::string("#!/bin/sh\necho\n"); },
                   "is a \"#!\" script, which the system does not run as a loader"},
        LoaderCase{"for_another_machine",
                   [](const ElfTarget& here) {
                     Image image = static_executable(here);
                     // Any machine other than the running one: AArch64, or x86-64 where the
                     // running one is AArch64.
                     image.eh.e_machine = here.machine == EM_AARCH64 ? EM_X86_64 : EM_AARCH64;
                     return image.bytes();
                   },
                   "is not an ELF program for this machine"},
        LoaderCase{
            "cut_short",
            [](const ElfTarget& here) { return static_executable(here).bytes().substr(0, 100); },
            "is no whole program: an ELF file cut short: its program headers (bytes 64 to "
            "120) run past its end (100 bytes)"},
        LoaderCase{"naming_a_loader_of_its_own",
                   [](const ElfTarget& here) {
                     Image image = static_executable(here);
                     // A loader that itself names a loader, which the expected error says the
                     // system does not follow.
                     with_segment(image, PT_INTERP, std::string(kLoader, sizeof kLoader));
                     return image.bytes();
                   },
                   "names a loader of its own (\"" + std::string(kLoader) +
                       "\"), which the system does not follow"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// What a loader asked to bind every symbol says on standard error, and what the check
// makes of it: "undefined symbol: NAME[, version V]\t(OBJECT)" lines refuse, but for
// the symbols the program replaced cannot bind either; anything else refuses too, but
// the loader's word about /etc/ld.so.preload.
struct BindCase {
  const char* name;
  std::string err;
  // Compared whole, not as a substring as in `ElfCase`.
  std::string refusal;             // the whole error; empty: passes
  // Symbols compare by name and version together, written as the loader writes them, e.g. "g,
  // version V".
  std::set<SymbolKey> already{};   // what the installed program cannot bind
  bool asks_the_installed = true;  // whether `unbound_already` is called
};

void PrintTo(const BindCase& c, std::ostream* os) { *os << c.name; }

class BindAnswer : public ::testing::TestWithParam<BindCase> {};

constexpr char kFolder[] = "/home/u/.stage-x/Vantrel.app";

TEST_P(BindAnswer, RefusesWhatCannotBindHereAndIsNotTheInstalledOnesToo) {
  const BindCase& c = GetParam();
  RunnableOptions options;
  options.folder = kFolder;
  // Paths under `folder` are shown starting from this name, so the user's home folder is not
  // printed in the refusal.
  options.folder_shown = "Vantrel.app";
  int asked = 0;
  // Counts its calls so the test can tell whether the installed program was consulted, and returns
  // the case's set.
  options.unbound_already = [&] {
    ++asked;
    return c.already;
  };
  // Only the loader's standard error and the options are judged; no process is started here.
  auto judged = check_bind_answer("/lib/ld.so", c.err, options);
  if (c.refusal.empty()) {
    EXPECT_TRUE(judged.ok()) << judged.error();
  } else {
    ASSERT_FALSE(judged.ok()) << "passed";
    EXPECT_EQ(judged.error(), c.refusal);
  }
  // Asked once the loader names a symbol, and only then: an install whose programs bind
  // starts nothing more for the installed ones.
  EXPECT_EQ(asked, c.asks_the_installed ? 1 : 0);
}

// A program path inside `kFolder`, used to show that such paths appear starting from
// `folder_shown`.
const std::string kProgram = std::string(kFolder) + "/Contents/MacOS/vantrel";
// The prefix each refusal from `check_bind_answer` begins with, for the loader path passed to it.
const std::string kLoaderSays = "its loader \"/lib/ld.so\" ";

INSTANTIATE_TEST_SUITE_P(
    LoaderWords, BindAnswer,
    ::testing::Values(
        BindCase{"nothing_said", "", "", {}, false},
        BindCase{"unversioned_function", "undefined symbol: g_main_loop_ruX\t(/opt/x/prog)\n",
                 kLoaderSays +
                     "cannot bind the symbol \"g_main_loop_ruX\" that \"/opt/x/prog\" needs: no "
                     "library here has it"},
        BindCase{"versioned_function",
                 "undefined symbol: curl_easy_perforX, version CURL_OPENSSL_4\t(/opt/x/prog)\n",
                 kLoaderSays +
                     "cannot bind the symbol \"curl_easy_perforX\" (version \"CURL_OPENSSL_4\") "
                     "that \"/opt/x/prog\" needs: no library here has it"},
        // The staged bundle lies in the user's folders.
        BindCase{"needed_by_a_program_in_the_folder", "undefined symbol: f\t(" + kProgram + ")\n",
                 kLoaderSays +
                     "cannot bind the symbol \"f\" that \"Vantrel.app/Contents/MacOS/vantrel\" "
                     "needs: no library here has it"},
        BindCase{"no_line_feed_at_the_end", "undefined symbol: f\t(/p)",
                 kLoaderSays + "cannot bind the symbol \"f\" that \"/p\" needs: no library here "
                               "has it"},
        BindCase{"control_characters_escaped", "undefined symbol: f\x1b[2J\t(/p\r)\n",
                 kLoaderSays +
                     "cannot bind the symbol \"f\\x1b[2J\" that \"/p\\x0d\" needs: no library "
                     "here has it"},
        // Each object that needs a symbol names it; it counts once.
        BindCase{"several_symbols",
                 "undefined symbol: a\t(/p)\nundefined symbol: b, version V\t(/p)\n"
                 "undefined symbol: a\t(/lib/l.so)\nundefined symbol: c\t(/p)\n",
                 kLoaderSays + "cannot bind the symbol \"a\" that \"/p\" needs, nor 2 more: no "
                               "library here has them"},
        BindCase{"the_installed_lacks_it_too", "undefined symbol: f\t(/p)\n", "", {"f"}},
        BindCase{"the_installed_lacks_each_too",
                 "undefined symbol: f\t(/p)\nundefined symbol: g, version V\t(/l.so)\n",
                 "",
                 {"f", "g, version V", "h"}},
        // The same name under a version is another symbol.
        BindCase{"the_installed_lacks_it_under_no_version",
                 "undefined symbol: f, version V\t(/p)\n",
                 kLoaderSays + "cannot bind the symbol \"f\" (version \"V\") that \"/p\" needs: "
                               "no library here has it",
                 {"f"}},
        BindCase{"the_installed_lacks_one_of_two",
                 "undefined symbol: f\t(/p)\nundefined symbol: g\t(/p)\n",
                 kLoaderSays + "cannot bind the symbol \"g\" that \"/p\" needs: no library here "
                               "has it",
                 {"f"}},
        BindCase{"other_words",
                 "ld.so: something unforeseen\n",
                 kLoaderSays + "reports: ld.so: something unforeseen",
                 {},
                 false},
        // Not a whole line of the form: no object named.
        BindCase{"a_symbol_line_without_its_object",
                 "undefined symbol: f\n",
                 kLoaderSays + "reports: undefined symbol: f",
                 {},
                 false},
        BindCase{"other_words_beside_symbols_the_installed_lacks",
                 "undefined symbol: f\t(/p)\nrelocation error\n",
                 kLoaderSays + "reports: relocation error",
                 {"f"}},
        BindCase{"preload_complaint",
                 "ERROR: ld.so: object '/usr/lib/libgone.so' from /etc/ld.so.preload cannot be "
                 "preloaded (cannot open shared object file): ignored.\n",
                 "",
                 {},
                 false},
        BindCase{"preload_complaint_and_a_symbol",
                 "ERROR: ld.so: object '/usr/lib/libgone.so' from /etc/ld.so.preload cannot be "
                 "preloaded (cannot open shared object file): ignored.\n"
                 "undefined symbol: f\t(/p)\n",
                 kLoaderSays + "cannot bind the symbol \"f\" that \"/p\" needs: no library here "
                               "has it"},
        // A mangled C++ name runs to thousands of bytes: each name is cut short.
        BindCase{"long_names_cut_short",
                 "undefined symbol: " + std::string(5000, 'f') + ", version " +
                     std::string(5000, 'V') + "\t(/" + std::string(5000, 'p') + ")\n",
                 kLoaderSays + "cannot bind the symbol \"" + std::string(200, 'f') +
                     "...\" (version \"" + std::string(200, 'V') + "...\") that \"/" +
                     std::string(199, 'p') + "...\" needs: no library here has it"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The bounds on each child end one that never does; nothing here times them.
TEST(RunnableBounds, ALoaderThatNeverAnswersIsEndedAtItsBound) {
  auto here = running_target();
  ASSERT_TRUE(here.ok()) << here.error();
  if (here->word_size != ELFCLASS64) GTEST_SKIP() << "the images here are 64-bit";
  // A path set at build time to a program that loops forever and names no loader, standing in for
  // a loader that hangs.
  const std::string loader = VANTREL_HANGING_EXE;
  Image image = static_executable(*here);
  // The image stays ET_EXEC here; the PT_INTERP alone makes the check run the named loader.
  with_segment(image, PT_INTERP, std::string(loader.c_str(), loader.size() + 1));
  const std::string bytes = image.bytes();
  Fd file(::memfd_create("elf", MFD_CLOEXEC));
  ASSERT_TRUE(file.valid());
  ASSERT_EQ(::write(file.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));

  RunnableOptions options;
  // A short bound so the test ends soon; the expected error quotes the same 200 ms.
  options.loader_timeout = std::chrono::milliseconds(200);
  auto runs =
      check_runnable(file.get(), "/proc/self/fd/" + std::to_string(file.get()), *here, options);
  ASSERT_FALSE(runs.ok()) << "refused nothing";
  EXPECT_EQ(runs.error(), "its loader \"" + loader + "\" gave no answer within 200 ms");
}

TEST(RunnableBounds, AHelperThatNeverEndsIsEndedAtItsBound) {
  testing::TempDir dir;
  const std::filesystem::path helper = dir.path() / "vantrel-open";
  // `exec` makes the sleep take over the script's process, so the child that is bounded and ended
  // is the sleep itself.
  testing::write_test_executable(helper, "#!/bin/sh\nexec /bin/sleep 30\n");
  auto program = open_program(helper);
  ASSERT_TRUE(program) << program.error();
  // The bound passed here, 200 ms, is the one the expected error repeats.
  auto answers = helper_answers(program->get(), "vantrel-open", std::chrono::milliseconds(200));
  ASSERT_FALSE(answers.ok()) << "it answered";
  EXPECT_EQ(answers.error(), "started without arguments, it did not end within 200 ms");
}

}  // namespace
}  // namespace vantrel
