// Releases whose programs this machine cannot start are refused before anything is
// replaced; programs in every form it does start are installed. The programs are this
// build's own, copied and damaged the ways a release can be, and programs linked
// statically.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/linux/bundle_install.h"
#include "platform/process.h"
#include "tests/integration/updater/test_archive.h"
#include "tests/support/temp_dir.h"
#include "tests/support/user_namespace.h"
#include "tests/unit/telemetry/child_check.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::make_tar_gz;
using testing::read_test_file;
using testing::tar_file;
using testing::TarEntry;
using testing::TempDir;
using testing::tree_of;
using testing::write_test_executable;

constexpr const char* kMacOS = "Vantrel.app/Contents/MacOS/";

// The bytes of one of this build's programs.
std::string built(const char* path) {
  std::string bytes = read_test_file(path);
  EXPECT_TRUE(
      bytes.starts_with("\x7f"
                        "ELF"))
      << path;
  return bytes;
}

// A program linked statically that the build made; empty where the toolchain could not
// link one.
std::string static_program(const char* path) {
  return *path != '\0' ? read_test_file(path) : std::string();
}

// The program headers of a 64-bit ELF program (the class the tests run in).
std::vector<Elf64_Phdr> program_headers(const std::string& elf) {
  Elf64_Ehdr eh;
  std::memcpy(&eh, elf.data(), sizeof eh);
  EXPECT_EQ(eh.e_ident[EI_CLASS], ELFCLASS64);
  std::vector<Elf64_Phdr> headers(eh.e_phnum);
  std::memcpy(headers.data(), elf.data() + eh.e_phoff, headers.size() * sizeof(Elf64_Phdr));
  return headers;
}

// Where in the file its loadable segments end: what a program needs of itself to run.
std::size_t loaded_end(const std::string& elf) {
  std::size_t end = 0;
  for (const Elf64_Phdr& ph : program_headers(elf)) {
    if (ph.p_type == PT_LOAD) end = std::max<std::size_t>(end, ph.p_offset + ph.p_filesz);
  }
  return end;
}

// The loader the program names (PT_INTERP), and where its name lies in the file.
std::pair<std::string, std::size_t> loader_of(const std::string& elf) {
  for (const Elf64_Phdr& ph : program_headers(elf)) {
    if (ph.p_type == PT_INTERP) return {elf.substr(ph.p_offset, ph.p_filesz - 1), ph.p_offset};
  }
  ADD_FAILURE() << "no PT_INTERP";
  return {};
}

// The first and last byte (exclusive) of the section `name` in a 64-bit ELF file.
std::pair<std::size_t, std::size_t> section(const std::string& elf, std::string_view name) {
  Elf64_Ehdr eh;
  std::memcpy(&eh, elf.data(), sizeof eh);
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  std::memcpy(sections.data(), elf.data() + eh.e_shoff, sections.size() * sizeof(Elf64_Shdr));
  const Elf64_Shdr& names = sections.at(eh.e_shstrndx);
  for (const Elf64_Shdr& sh : sections) {
    if (std::string_view(elf.data() + names.sh_offset + sh.sh_name) == name) {
      return {sh.sh_offset, sh.sh_offset + sh.sh_size};
    }
  }
  ADD_FAILURE() << "no section " << name;
  return {0, 0};
}

// The program with the string `from` in its dynamic string table (the names of the
// libraries and symbol versions it needs) replaced by `to`, of the same length.
std::string with_dynamic_string(std::string elf, const std::string& from, const std::string& to) {
  EXPECT_EQ(from.size(), to.size());
  const auto [begin, end] = section(elf, ".dynstr");
  const std::string wanted = std::string(1, '\0') + from + std::string(1, '\0');
  const std::size_t at = elf.find(wanted, begin);
  EXPECT_LT(at + wanted.size(), end) << from << " is not in .dynstr";
  if (at + wanted.size() < end) elf.replace(at + 1, to.size(), to);
  return elf;
}

// The program with the symbol `name` it needs renamed in its dynamic string table: its
// first letter made "v". Another name may share the tail of this one there, never its
// start, so nothing else changes.
std::string with_symbol_renamed(const std::string& elf, const std::string& name) {
  return with_dynamic_string(elf, name, "v" + name.substr(1));
}

// The first name in the program's dynamic string table that starts with `prefix` (a
// symbol version it needs, say); empty when none does.
std::string dynamic_string_starting(const std::string& elf, const std::string& prefix) {
  const auto [begin, end] = section(elf, ".dynstr");
  for (std::size_t at = elf.find(prefix, begin); at < end; at = elf.find(prefix, at + 1)) {
    if (elf[at - 1] == '\0') return std::string(elf.data() + at);
  }
  return {};
}

// A folder of its own right under /tmp, short enough for its files' paths to take a
// loader's place in a program's PT_INTERP; removed with what it holds when it goes.
class ShortFolder {
 public:
  ShortFolder() {
    std::string pattern = "/tmp/vtl-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    EXPECT_FALSE(path_.empty()) << "mkdtemp: " << std::strerror(errno);
  }
  ~ShortFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  ShortFolder(const ShortFolder&) = delete;
  ShortFolder& operator=(const ShortFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A C library symbol version the program needs, of the length of "GLIBC_2.99".
std::string glibc_version_needed(const std::string& elf) {
  const auto [begin, end] = section(elf, ".dynstr");
  for (std::size_t at = elf.find("GLIBC_2.", begin); at < end; at = elf.find("GLIBC_2.", at + 1)) {
    const std::string name(elf.data() + at);
    if (name.size() == std::strlen("GLIBC_2.99") && elf[at - 1] == '\0') return name;
  }
  ADD_FAILURE() << "no GLIBC_2.NN version needed";
  return "GLIBC_2.99";
}

// The shared zlib this test links, wherever the system keeps it.
std::string system_libz() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&zlibVersion), &info) == 0 || info.dli_fname == nullptr ||
      std::string_view(info.dli_fname).find(".so") == std::string_view::npos) {
    return {};
  }
  return read_test_file(info.dli_fname);
}

// The lines of a script that answers as the helper `name` does.
std::string usage_body(const std::string& name) {
  const std::string script = testing::helper_script(name);
  return script.substr(script.find('\n') + 1);
}

// `depth` scripts in `dir`, each run by the one before it, the first by /bin/sh, the
// last named "script-DEPTH". The first answers as the opener does.
fs::path script_chain(const fs::path& dir, int depth) {
  fs::path interpreter = "/bin/sh";
  for (int i = 1; i <= depth; ++i) {
    const fs::path script = dir / ("script-" + std::to_string(i));
    write_test_executable(script, "#!" + interpreter.string() + "\n" + usage_body("vantrel-open"));
    interpreter = script;
  }
  return interpreter;
}

// The good bundle with the program `name` holding `content`.
std::vector<TarEntry> bundle_with(const std::string& name, const std::string& content) {
  auto entries = testing::good_bundle_entries();
  for (TarEntry& e : entries) {
    if (e.path == kMacOS + name) e.data = content;
  }
  return entries;
}

// A folder holding an installed bundle whose executable prints "old", and a scratch
// folder for what a case's programs name outside the bundle.
class UpdaterPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_bundle(bundle_, "old");
    old_tree_ = tree_of(bundle_);
  }

  void expect_old_bundle_whole() const { testing::expect_bundle_as_it_was(bundle_, old_tree_); }

  TempDir dir_;
  fs::path bundle_ = dir_.path() / "Applications" / "Vantrel.app";
  fs::path scratch_ = dir_.path() / "scratch";
  std::map<std::string, std::string> old_tree_;
};

// One program of a release, and part of the refusal's text.
struct Refused {
  std::string content;
  std::string why;
  // This process's LD_LIBRARY_PATH while the install runs (empty: as it is), which
  // nothing the check starts may see.
  std::string library_path{};
  // More files of the release.
  std::vector<TarEntry> beside{};
  // What the case's programs name that must outlive the install.
  std::shared_ptr<ShortFolder> short_folder{};
  // A file (empty: none) where the release's programs write the ids of the processes
  // they start, themselves included: none of those may run on after the install.
  fs::path pids{};
};

// A folder in `scratch` where the library a program is made to need, `wanted`, is this
// system's libcurl under that name; empty when the system's cannot be found.
std::string libcurl_as(const fs::path& scratch, const std::string& wanted) {
  void* handle = ::dlopen("libcurl.so.4", RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) return {};
  const link_map* map = nullptr;
  std::string real;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr) {
    real = fs::canonical(map->l_name).string();
  }
  ::dlclose(handle);
  if (real.empty()) return {};
  const fs::path folder = scratch / "libraries";
  fs::create_directories(folder);
  fs::create_symlink(real, folder / wanted);
  return folder.string();
}

// The program `elf` with its loader replaced by `loader` (its bytes), written as "ld" in
// a folder of its own short enough for its path to take the loader's place, and refused
// for `why`, said after "its loader \"PATH\" ". None where `loader` is empty (a program
// the toolchain could not link).
Refused with_loader_standing_in(std::string elf, const std::string& loader,
                                const std::string& why) {
  if (loader.empty()) return Refused{};
  auto folder = std::make_shared<ShortFolder>();
  if (folder->path().empty()) return Refused{};
  const std::string path = (folder->path() / "ld").string();
  write_test_executable(path, loader);
  auto [replaced, at] = loader_of(elf);
  EXPECT_LE(path.size(), replaced.size());
  elf.replace(at, path.size() + 1, path + std::string(1, '\0'));
  return Refused{elf, "its loader \"" + path + "\" " + why, "", {}, folder};
}

struct RefusedCase {
  const char* name;
  std::string program;  // its name in Contents/MacOS
  std::function<Refused(const fs::path& scratch)> make;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

// Every process whose id the programs wrote to `pids` stops running soon after the check
// that started them: none of them is left behind. Any that runs on is killed here.
void expect_none_left(const fs::path& pids) {
  const std::vector<int> started = testing::pids_in(pids);
  EXPECT_FALSE(started.empty()) << "no process ids in " << pids;
  for (int pid : started) {
    const bool stopped = testing::stops_within(pid, std::chrono::seconds(10));
    EXPECT_TRUE(stopped) << "process " << pid << " runs on after the check";
    if (!stopped) ::kill(pid, SIGKILL);
  }
}

class UpdaterUnstartableProgram : public UpdaterPrograms,
                                  public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(UpdaterUnstartableProgram, IsRefusedWithItsNameAndWhyAndNothingIsReplaced) {
  const RefusedCase& c = GetParam();
  fs::create_directories(scratch_);
  const Refused release = c.make(scratch_);
  if (release.content.empty()) GTEST_SKIP() << "nothing to build the case from here";
  std::optional<testing::ScopedEnv> library_path;
  if (!release.library_path.empty()) library_path.emplace("LD_LIBRARY_PATH", release.library_path);
  std::vector<TarEntry> entries = bundle_with(c.program, release.content);
  entries.insert(entries.end(), release.beside.begin(), release.beside.end());
  auto error = install_bundle_archive(make_tar_gz(entries), bundle_, "vantrel");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->type, "Archive") << error->text;
  EXPECT_NE(error->text.find("Vantrel.app/Contents/MacOS/" + c.program), std::string::npos)
      << error->text;
  EXPECT_NE(error->text.find(" not found in the update: "), std::string::npos) << error->text;
  EXPECT_NE(error->text.find(release.why), std::string::npos) << error->text;
  EXPECT_EQ(error->text.find('\n'), std::string::npos) << error->text;
  // The classifier reads words in the text: none may come from the user's folders.
  EXPECT_EQ(error->text.find(bundle_.parent_path().string()), std::string::npos) << error->text;
  expect_old_bundle_whole();
  if (!release.pids.empty()) expect_none_left(release.pids);
}

INSTANTIATE_TEST_SUITE_P(
    Releases, UpdaterUnstartableProgram,
    ::testing::Values(
        // The kernel: "Exec format error".
        RefusedCase{"opener_cut_to_its_elf_header", "vantrel-open",
                    [](const fs::path&) {
                      return Refused{built(VANTREL_OPEN_EXE).substr(0, 64),
                                     "an ELF file cut short: its program headers (bytes 64 to "};
                    }},
        // Its debug information, which nothing loads, lies past what it loads: the cut
        // goes through its segments.
        RefusedCase{"opener_cut_to_half_of_what_it_loads", "vantrel-open",
                    [](const fs::path&) {
                      const std::string opener = built(VANTREL_OPEN_EXE);
                      return Refused{opener.substr(0, loaded_end(opener) / 2),
                                     "an ELF file cut short: its loadable segment "};
                    }},
        RefusedCase{"opener_a_shared_library", "vantrel-open",
                    [](const fs::path&) {
                      return Refused{system_libz(), "a shared library, not a program"};
                    }},
        RefusedCase{"fetch_helper_whose_loader_does_not_exist", "vantrel-fetch",
                    [](const fs::path&) {
                      std::string fetch = built(VANTREL_FETCH_EXE);
                      auto [loader, at] = loader_of(fetch);
                      // The same length, under a folder no system has.
                      const std::string missing = "/vtl-missing" + loader.substr(12);
                      fetch.replace(at, missing.size(), missing);
                      return Refused{fetch, "its loader \"" + missing + "\" does not exist"};
                    }},
        // A program that ends with status 0 and says nothing, whatever it is asked:
        // silence is no loader's answer. The kernel would map it, and the helper would
        // crash.
        RefusedCase{"fetch_helper_whose_loader_is_no_loader", "vantrel-fetch",
                    [](const fs::path&) {
                      return with_loader_standing_in(built(VANTREL_FETCH_EXE),
                                                     static_program(VANTREL_SILENT_EXE),
                                                     "gave no answer");
                    }},
        // Found through this process's library path, which the loader must not see.
        RefusedCase{"fetch_helper_needing_a_library_missing_here", "vantrel-fetch",
                    [](const fs::path& scratch) {
                      return Refused{with_dynamic_string(built(VANTREL_FETCH_EXE), "libcurl.so.4",
                                                         "libcurl.so.9"),
                                     "reports (status 127): ", libcurl_as(scratch, "libcurl.so.9")};
                    }},
        // The loader names the library by its path in the staged bundle.
        RefusedCase{"executable_whose_library_in_the_bundle_is_cut_short", "vantrel",
                    [](const fs::path&) {
                      const std::string library = read_test_file(VANTREL_ORIGIN_LIBRARY);
                      return Refused{read_test_file(VANTREL_ORIGIN_EXE),
                                     "Vantrel.app/Contents/MacOS/../lib/libvantrelorigin.so: ",
                                     "",
                                     {tar_file("Vantrel.app/Contents/lib/libvantrelorigin.so",
                                               library.substr(0, 100))}};
                    }},
        // As a release built on a newer system would.
        RefusedCase{"executable_needing_a_symbol_version_missing_here", "vantrel",
                    [](const fs::path&) {
                      const std::string exe = built(VANTREL_EXE);
                      return Refused{
                          with_dynamic_string(exe, glibc_version_needed(exe), "GLIBC_2.99"),
                          "version `GLIBC_2.99' not found"};
                    }},
        // Linked without binding at start, it would start and end at its first call of
        // the function. GLib's functions have no symbol versions.
        RefusedCase{"executable_needing_a_function_missing_here", "vantrel",
                    [](const fs::path&) {
                      const std::string exe = built(VANTREL_EXE);
                      return Refused{with_symbol_renamed(exe, "g_main_loop_run"),
                                     "its loader \"" + loader_of(exe).first +
                                         "\" cannot bind the symbol \"v_main_loop_run\" that "
                                         "\"Vantrel.app/Contents/MacOS/vantrel\" needs: no "
                                         "library here has it"};
                    }},
        // The library has the version, not the function under it: the helper would fail
        // at its first download.
        RefusedCase{"fetch_helper_needing_a_function_missing_under_its_version", "vantrel-fetch",
                    [](const fs::path&) {
                      const std::string fetch = built(VANTREL_FETCH_EXE);
                      const std::string version = dynamic_string_starting(fetch, "CURL_");
                      return Refused{
                          with_symbol_renamed(fetch, "curl_easy_perform"),
                          "cannot bind the symbol \"vurl_easy_perform\"" +
                              (version.empty() ? std::string() : " (version \"" + version + "\")") +
                              " that \"Vantrel.app/Contents/MacOS/vantrel-fetch\" "
                              "needs"};
                    }},
        // The kernel follows one loader, never the loader's own: /bin/echo answers both
        // questions with status 0, and the executable, which the check does not start,
        // would crash as it starts.
        RefusedCase{"executable_whose_loader_names_a_loader_of_its_own", "vantrel",
                    [](const fs::path&) {
                      std::string exe = built(VANTREL_EXE);
                      auto [loader, at] = loader_of(exe);
                      const std::string other = "/bin/echo";
                      exe.replace(at, other.size() + 1, other + std::string(1, '\0'));
                      return Refused{exe, "its loader \"/bin/echo\" names a loader of its own (\"" +
                                              loader_of(read_test_file("/bin/echo")).first +
                                              "\"), which the system does not follow"};
                    }},
        RefusedCase{"fetch_helper_whose_loader_is_a_script", "vantrel-fetch",
                    [](const fs::path&) {
                      return with_loader_standing_in(
                          built(VANTREL_FETCH_EXE), "#!/bin/sh\necho \"$@\"\n",
                          "is a \"#!\" script, which the system does not run as a loader");
                    }},
        // The interpreter, outside the bundle, is named: not the script.
        RefusedCase{
            "opener_whose_interpreter_needs_a_function_missing_here", "vantrel-open",
            [](const fs::path& scratch) {
              const std::string opener = built(VANTREL_OPEN_EXE);
              const fs::path runner = scratch / "runner";
              write_test_executable(runner, with_symbol_renamed(opener, "posix_spawnattr_destroy"));
              return Refused{"#!" + runner.string() + "\n",
                             "its interpreter \"" + runner.string() +
                                 "\" cannot start: its loader \"" + loader_of(opener).first +
                                 "\" cannot bind the symbol \"vosix_spawnattr_destroy\""};
            }},
        RefusedCase{"opener_whose_interpreter_is_a_script_whose_interpreter_is_missing",
                    "vantrel-open",
                    [](const fs::path& scratch) {
                      const fs::path inner = scratch / "inner";
                      write_test_executable(inner, "#!/nonexistent-vtl/sh\n");
                      return Refused{"#!" + inner.string() + "\n",
                                     "its interpreter \"" + inner.string() +
                                         "\" cannot start: its interpreter "
                                         "\"/nonexistent-vtl/sh\" does not exist"};
                    }},
        // Six scripts: the kernel gives up (ELOOP) before the last one's interpreter.
        RefusedCase{"opener_through_more_scripts_than_the_kernel_follows", "vantrel-open",
                    [](const fs::path& scratch) {
                      return Refused{"#!" + script_chain(scratch, 5).string() + "\n",
                                     "/script-5\" leads through more \"#!\" scripts in a row "
                                     "than the system follows (5, this program included)"};
                    }},
        RefusedCase{"opener_that_ends_at_once", "vantrel-open",
                    [](const fs::path&) {
                      return Refused{"#!/bin/sh\nexit 0\n",
                                     "started without arguments, it ended with status 0 and "
                                     "said nothing, not with status 2 and its usage line"};
                    }},
        RefusedCase{"fetch_helper_that_crashes_as_it_starts", "vantrel-fetch",
                    [](const fs::path&) {
                      return Refused{"#!/bin/sh\nkill -SEGV $$\n",
                                     "started without arguments, it was killed by SIGSEGV"};
                    }},
        // It waits for a sleep of its own, which goes with it at the bound.
        RefusedCase{"fetch_helper_whose_child_never_ends", "vantrel-fetch",
                    [](const fs::path& scratch) {
                      const fs::path pids = scratch / "pids";
                      return Refused{
                          "#!/bin/sh\n/bin/sleep 600 &\necho $! $$ > " + pids.string() + "\nwait\n",
                          "started without arguments, it did not end within 5000 ms",
                          "",
                          {},
                          nullptr,
                          pids};
                    }},
        // As a helper needing a library found only through this process's library path.
        RefusedCase{"fetch_helper_that_answers_only_with_this_process_library_path",
                    "vantrel-fetch",
                    [](const fs::path& scratch) {
                      return Refused{"#!/bin/sh\n[ -n \"$LD_LIBRARY_PATH\" ] || exit 127\n" +
                                         usage_body("vantrel-fetch"),
                                     "started without arguments, it ended with status 127",
                                     scratch.string()};
                    }},
        RefusedCase{"fetch_helper_that_says_nothing_and_ends_with_2", "vantrel-fetch",
                    [](const fs::path&) {
                      return Refused{"#!/bin/sh\nexit 2\n",
                                     "ended with status 2 and said nothing, not with its "
                                     "usage line"};
                    }},
        // Helpers swapped: each answers, but with the other's usage.
        RefusedCase{"opener_that_is_the_fetch_helper", "vantrel-open",
                    [](const fs::path&) {
                      return Refused{built(VANTREL_FETCH_EXE),
                                     "ended with status 2 and said \"usage: vantrel-fetch "};
                    }},
        // It would answer as it should, once more than the bound has been read.
        RefusedCase{"opener_that_writes_more_than_the_bound_before_its_usage_line", "vantrel-open",
                    [](const fs::path&) {
                      return Refused{"#!/bin/sh\n/usr/bin/head -c 300000 /dev/zero\n" +
                                         usage_body("vantrel-open"),
                                     "started without arguments, it could not be read: "
                                     "output over 262144 bytes"};
                    }},
        // A program for this machine that names no loader of its own, as a loader is,
        // but one that crashes midway through its answer. (The executable: a helper's
        // proof would run into the crash as well.)
        RefusedCase{"executable_whose_loader_is_killed_by_a_signal", "vantrel",
                    [](const fs::path&) {
                      return with_loader_standing_in(built(VANTREL_EXE),
                                                     static_program(VANTREL_CRASHING_EXE),
                                                     "was killed by SIGSEGV");
                    }},
        // Linked statically: no loader reads its headers before the check does.
        RefusedCase{"executable_whose_program_header_entry_size_is_one_byte_over", "vantrel",
                    [](const fs::path&) {
                      std::string exe = static_program(VANTREL_STATIC_EXE);
                      if (exe.empty()) return Refused{};
                      Elf64_Ehdr eh;
                      std::memcpy(&eh, exe.data(), sizeof eh);
                      ++eh.e_phentsize;
                      std::memcpy(exe.data(), &eh, sizeof eh);
                      return Refused{exe, "an ELF file whose program-header entry size (" +
                                              std::to_string(sizeof(Elf64_Phdr) + 1) +
                                              " bytes) is not its class's (" +
                                              std::to_string(sizeof(Elf64_Phdr)) + ")"};
                    }},
        RefusedCase{"fetch_helper_that_says_its_usage_line_and_ends_with_1", "vantrel-fetch",
                    [](const fs::path&) {
                      return Refused{"#!/bin/sh\necho 'usage: vantrel-fetch ...' >&2\nexit 1\n",
                                     "it ended with status 1 and said \"usage: vantrel-fetch "
                                     "...\", not with status 2 and its usage line"};
                    }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A symbol that the installed program of the same name cannot bind here either is a
// quirk this machine already lives with: a release is refused only for what it adds.
struct InstalledTooCase {
  const char* name;
  // The GLib functions that the installed vantrel, and the new one, need under another
  // name (missing here); no installed vantrel at all when unset.
  std::optional<std::vector<std::string>> installed_lacks;
  std::vector<std::string> release_lacks;
  std::string refused;  // the symbol named in the refusal; empty: installed
};

void PrintTo(const InstalledTooCase& c, std::ostream* os) { *os << c.name; }

class UpdaterUnboundSymbolsInstalledToo : public UpdaterPrograms,
                                          public ::testing::WithParamInterface<InstalledTooCase> {};

// This build's vantrel with each of `functions` renamed.
std::string vantrel_lacking(const std::vector<std::string>& functions) {
  std::string exe = built(VANTREL_EXE);
  for (const std::string& function : functions) exe = with_symbol_renamed(exe, function);
  return exe;
}

TEST_P(UpdaterUnboundSymbolsInstalledToo, AreNotHeldAgainstTheRelease) {
  const InstalledTooCase& c = GetParam();
  const fs::path installed = bundle_ / "Contents" / "MacOS" / "vantrel";
  fs::remove(installed);
  if (c.installed_lacks) write_test_executable(installed, vantrel_lacking(*c.installed_lacks));
  old_tree_ = tree_of(bundle_);
  const auto entries = bundle_with("vantrel", vantrel_lacking(c.release_lacks));
  auto error = install_bundle_archive(make_tar_gz(entries), bundle_, "vantrel");
  if (c.refused.empty()) {
    ASSERT_FALSE(error) << error->debug();
    EXPECT_EQ(tree_of(bundle_), tree_of(entries, "Vantrel.app"));
    return;
  }
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->text.find("Vantrel.app/Contents/MacOS/vantrel (the CFBundleExecutable"),
            std::string::npos)
      << error->text;
  EXPECT_NE(error->text.find("cannot bind the symbol \"" + c.refused +
                             "\" that \"Vantrel.app/Contents/MacOS/vantrel\" needs: no library "
                             "here has it"),
            std::string::npos)
      << error->text;
  expect_old_bundle_whole();
}

INSTANTIATE_TEST_SUITE_P(
    Installs, UpdaterUnboundSymbolsInstalledToo,
    ::testing::Values(InstalledTooCase{"both_lack_the_same_function",
                                       std::vector<std::string>{"g_main_loop_run"},
                                       {"g_main_loop_run"},
                                       ""},
                      InstalledTooCase{"the_release_lacks_one_the_installed_binds",
                                       std::vector<std::string>{},
                                       {"g_main_loop_run"},
                                       "v_main_loop_run"},
                      InstalledTooCase{"the_release_lacks_one_more_than_the_installed",
                                       std::vector<std::string>{"g_main_loop_run"},
                                       {"g_main_loop_run", "g_main_loop_new"},
                                       "v_main_loop_new"},
                      InstalledTooCase{"no_installed_program_of_that_name",
                                       std::nullopt,
                                       {"g_main_loop_run"},
                                       "v_main_loop_run"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The loader's words are cut short in the error: a path of the user's cut midway would
// escape being named as in the archive, and bring folder names with it.
TEST_F(UpdaterPrograms, ALoaderComplaintUnderALongFolderNamesNoneOfIt) {
  const std::string folder(200, 'n');
  const fs::path bundle = dir_.path() / folder / folder / "Vantrel.app";
  testing::write_bundle(bundle, "old");
  const std::string exe = built(VANTREL_EXE);
  auto error = install_bundle_archive(
      make_tar_gz(bundle_with("vantrel",
                              with_dynamic_string(exe, glibc_version_needed(exe), "GLIBC_2.99"))),
      bundle, "vantrel");
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->text.find("version `GLIBC_2.99' not found"), std::string::npos) << error->text;
  EXPECT_EQ(error->text.find("nnnn"), std::string::npos) << error->text;
}

// Helpers that answer and leave a sleep holding their output: the install goes on once
// each has ended, without waiting for the sleep, and the sleep is killed with it.
TEST_F(UpdaterPrograms, HelpersThatLeaveAProcessHoldingTheirOutputAreInstalled) {
  fs::create_directories(scratch_);
  const fs::path pids = scratch_ / "pids";
  auto entries = testing::good_bundle_entries();
  for (const std::string helper : {"vantrel-open", "vantrel-fetch"}) {
    for (TarEntry& e : entries) {
      if (e.path == kMacOS + helper) {
        e.data = "#!/bin/sh\n/bin/sleep 600 &\necho $! $$ >> " + pids.string() + "\n" +
                 usage_body(helper);
      }
    }
  }
  auto error = install_bundle_archive(make_tar_gz(entries), bundle_, "vantrel");
  EXPECT_FALSE(error) << error->debug();
  if (!error) {
    EXPECT_EQ(tree_of(bundle_), tree_of(entries, "Vantrel.app"));
  }
  expect_none_left(pids);
}

// Makes /etc, for this process and what it starts, a folder of links to the real one's
// files but for ld.so.preload, which names a library that is not there: a user and
// mount namespace of its own, with the real /etc bound at SCRATCH/real-etc and the
// folder at SCRATCH/etc bound over it. For a death-test child; an error names the step
// that failed.
Result<void> stale_preload_entry(const fs::path& scratch) {
  if (auto entered = testing::enter_user_namespace(0, 0, CLONE_NEWNS); !entered) return entered;
  const auto failed = [](const std::string& step) {
    return Error{step + ": " + std::strerror(errno)};
  };
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("private");
  const fs::path real = scratch / "real-etc";
  const fs::path etc = scratch / "etc";
  std::error_code ec;
  fs::create_directories(real, ec);
  fs::create_directories(etc, ec);
  if (::mount("/etc", real.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    return failed("bind /etc");
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(real, ec)) {
    if (entry.path().filename() != "ld.so.preload") {
      fs::create_symlink(entry.path(), etc / entry.path().filename(), ec);
    }
  }
  std::ofstream(etc / "ld.so.preload") << "/usr/lib/libvantrel-gone.so\n";
  if (::mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0) return failed("bind over /etc");
  return {};
}

// Takes back what `stale_preload_entry` bound, so that nothing removing SCRATCH reaches
// the real /etc.
Result<void> unbind_etc(const fs::path& scratch) {
  if (::umount2("/etc", MNT_DETACH) != 0 ||
      ::umount2((scratch / "real-etc").c_str(), MNT_DETACH) != 0) {
    return Error{std::string("umount: ") + std::strerror(errno)};
  }
  return {};
}

#define CHILD_EXPECT_OK(result)                                           \
  do {                                                                    \
    if (auto checked = (result); !checked) {                              \
      std::fprintf(stderr, "%s: %s\n", #result, checked.error().c_str()); \
      std::_Exit(1);                                                      \
    }                                                                     \
  } while (0)

// Runs in a death-test child: where the system's loader says, for every program it
// starts or lists, that an entry of /etc/ld.so.preload cannot be loaded (and the
// program runs regardless), a program that cannot start is refused and this build's
// programs are installed. Ends the child with status 0 when so, 1 and why otherwise.
void install_under_a_stale_preload_entry() {
  {
    TempDir dir;
    CHILD_EXPECT_OK(stale_preload_entry(dir.path() / "mounts"));
    // The premise: the loader says so, here, of any program.
    auto any = Child::spawn("/bin/true", {}, -1, -1);
    CHILD_CHECK(any.ok());
    auto said = any->collect(std::chrono::seconds(10));
    CHILD_CHECK(said.ok() && said->exit_code == 0);
    CHILD_CHECK(said->err.find("from /etc/ld.so.preload cannot be preloaded") != std::string::npos);

    const fs::path bundle = dir.path() / "Applications" / "Vantrel.app";
    testing::write_bundle(bundle, "old");
    const std::string exe = built(VANTREL_EXE);
    auto refused = install_bundle_archive(
        make_tar_gz(bundle_with("vantrel",
                                with_dynamic_string(exe, glibc_version_needed(exe), "GLIBC_2.99"))),
        bundle, "vantrel");
    CHILD_CHECK(refused.has_value());
    if (refused->text.find("version `GLIBC_2.99' not found") == std::string::npos) {
      std::fprintf(stderr, "refused otherwise: %s\n", refused->text.c_str());
      std::_Exit(1);
    }

    auto entries = testing::good_bundle_entries();
    for (TarEntry& e : entries) {
      if (e.path == std::string(kMacOS) + "vantrel") e.data = exe;
      if (e.path == std::string(kMacOS) + "vantrel-open") e.data = built(VANTREL_OPEN_EXE);
      if (e.path == std::string(kMacOS) + "vantrel-fetch") e.data = built(VANTREL_FETCH_EXE);
    }
    if (auto error = install_bundle_archive(make_tar_gz(entries), bundle, "vantrel")) {
      std::fprintf(stderr, "refused: %s\n", error->text.c_str());
      std::_Exit(1);
    }
    CHILD_EXPECT_OK(unbind_etc(dir.path() / "mounts"));
  }
  std::_Exit(0);
}

// Whether this system lets a process make user and mount namespaces of its own.
bool user_and_mount_namespaces() {
  auto probe = Child::spawn("/usr/bin/unshare", {"-rm", "/bin/true"}, -1, -1);
  auto probed = probe ? probe->collect(std::chrono::seconds(10)) : Result<CommandOutput>(Error{""});
  return probed && probed->exit_code == 0;
}

constexpr const char* kNoNamespaces =
    "no user and mount namespaces here (/usr/bin/unshare -rm fails)";

TEST(UpdaterStalePreloadEntry, GoodProgramsInstallAndOnesThatCannotStartAreRefused) {
  if (!user_and_mount_namespaces()) GTEST_SKIP() << kNoNamespaces;
  EXPECT_EXIT(install_under_a_stale_preload_entry(), ::testing::ExitedWithCode(0), "");
}

// Runs in a death-test child: with an empty folder over /proc (a user and mount
// namespace of its own), the running executable cannot be read, nor with it what
// machine a program must be made for; a release is refused rather than installed
// unchecked, and the old bundle is left as it was. Ends the child with status 0 when
// so, 1 and why otherwise.
void install_without_proc() {
  {
    TempDir dir;
    CHILD_EXPECT_OK(testing::enter_user_namespace(0, 0, CLONE_NEWNS));
    CHILD_CHECK(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0);
    CHILD_CHECK(::mount("none", "/proc", "tmpfs", 0, nullptr) == 0);
    const fs::path bundle = dir.path() / "Applications" / "Vantrel.app";
    testing::write_bundle(bundle, "old");
    const auto old_tree = tree_of(bundle);
    auto error =
        install_bundle_archive(make_tar_gz(testing::good_bundle_entries()), bundle, "vantrel");
    CHILD_CHECK(error.has_value());
    if (error->type != "Install" ||
        error->text != "could not open the running executable: No such file or directory") {
      std::fprintf(stderr, "refused otherwise: %s\n", error->debug().c_str());
      std::_Exit(1);
    }
    testing::expect_bundle_as_it_was(bundle, old_tree);
    CHILD_CHECK(!::testing::Test::HasFailure());
  }
  std::_Exit(0);
}

TEST(UpdaterWithoutProc, AReleaseIsRefusedAndTheOldBundleKeptWhole) {
  if (!user_and_mount_namespaces()) GTEST_SKIP() << kNoNamespaces;
  EXPECT_EXIT(install_without_proc(), ::testing::ExitedWithCode(0), "");
}

// Programs by their names in Contents/MacOS.
using Programs = std::map<std::string, std::string>;

struct StartableCase {
  const char* name;
  std::function<Programs(const fs::path& scratch)> programs;
  const char* missing = nullptr;  // why the case may find nothing to build from
};

void PrintTo(const StartableCase& c, std::ostream* os) { *os << c.name; }

class UpdaterStartableProgram : public UpdaterPrograms,
                                public ::testing::WithParamInterface<StartableCase> {};

TEST_P(UpdaterStartableProgram, IsInstalled) {
  const StartableCase& c = GetParam();
  fs::create_directories(scratch_);
  const Programs programs = c.programs(scratch_);
  for (const auto& [name, content] : programs) {
    if (content.empty()) GTEST_SKIP() << c.missing;
  }
  auto entries = testing::good_bundle_entries();
  for (TarEntry& e : entries) {
    for (const auto& [name, content] : programs) {
      if (e.path == kMacOS + name) e.data = content;
    }
  }
  auto error = install_bundle_archive(make_tar_gz(entries), bundle_, "vantrel");
  ASSERT_FALSE(error) << error->debug();
  EXPECT_EQ(tree_of(bundle_), tree_of(entries, "Vantrel.app"));
}

// A program that finds its library from its own place ($ORIGIN/../lib), as a runtime
// shipped in a folder of its own does: DIR/bin/vantrel-open, its library in DIR/lib.
// Its path.
fs::path runtime_in(const fs::path& dir) {
  const fs::path program = dir / "bin" / "vantrel-open";
  write_test_executable(program, read_test_file(VANTREL_ORIGIN_EXE));
  testing::write_test_file(dir / "lib" / fs::path(VANTREL_ORIGIN_LIBRARY).filename(),
                           read_test_file(VANTREL_ORIGIN_LIBRARY));
  return program;
}

// The same program in every slot: a static one answers as a helper does.
Programs everywhere(const std::string& program) {
  return {{"vantrel", program}, {"vantrel-open", program}, {"vantrel-fetch", program}};
}

INSTANTIATE_TEST_SUITE_P(
    Forms, UpdaterStartableProgram,
    ::testing::Values(
        StartableCase{"this_builds_programs",
                      [](const fs::path&) {
                        return Programs{{"vantrel", built(VANTREL_EXE)},
                                        {"vantrel-open", built(VANTREL_OPEN_EXE)},
                                        {"vantrel-fetch", built(VANTREL_FETCH_EXE)}};
                      }},
        StartableCase{
            "linked_statically",
            [](const fs::path&) { return everywhere(static_program(VANTREL_STATIC_EXE)); },
            "this toolchain cannot link a static program (no static C library)"},
        StartableCase{
            "linked_statically_and_position_independent",
            [](const fs::path&) { return everywhere(static_program(VANTREL_STATIC_PIE_EXE)); },
            "this toolchain cannot link a static position-independent program "
            "(-static-pie)"},
        StartableCase{"scripts_with_an_argument_blanks_after_the_mark_and_no_line_feed",
                      [](const fs::path&) {
                        return Programs{
                            {"vantrel", "#!/bin/sh"},
                            {"vantrel-open", "#!/bin/sh -e\n" + usage_body("vantrel-open")},
                            {"vantrel-fetch", "#! \t/bin/sh\n" + usage_body("vantrel-fetch")}};
                      }},
        StartableCase{"script_run_by_a_static_program",
                      [](const fs::path& scratch) {
                        const std::string program = static_program(VANTREL_STATIC_EXE);
                        const fs::path runner = scratch / "vantrel-open";
                        if (!program.empty()) write_test_executable(runner, program);
                        return Programs{{"vantrel-open",
                                         program.empty() ? std::string() : "#!" + runner.string()}};
                      },
                      "this toolchain cannot link a static program (no static C library)"},
        StartableCase{"script_run_by_a_program_that_finds_its_library_from_its_place",
                      [](const fs::path& scratch) {
                        const fs::path runtime = runtime_in(scratch / "runtime");
                        return Programs{{"vantrel-open", "#!" + runtime.string() + "\n"}};
                      }},
        // The kernel takes $ORIGIN from the file the link leads to, not from the link.
        StartableCase{"script_run_through_a_link_to_that_program_from_another_folder",
                      [](const fs::path& scratch) {
                        runtime_in(scratch / "runtime");
                        const fs::path link = scratch / "links" / "vantrel-open";
                        fs::create_directories(link.parent_path());
                        fs::create_symlink("../runtime/bin/vantrel-open", link);
                        return Programs{{"vantrel-open", "#!" + link.string() + "\n"}};
                      }},
        // Five scripts: the opener and four more.
        StartableCase{
            "opener_through_as_many_scripts_as_the_kernel_follows",
            [](const fs::path& scratch) {
              return Programs{{"vantrel-open", "#!" + script_chain(scratch, 4).string() + "\n"}};
            }},
        // 200 bytes, line feed included: the kernel reads 256 of a "#!" line.
        StartableCase{"opener_whose_hash_bang_line_is_200_bytes_long",
                      [](const fs::path&) {
                        const std::string line = "#!" + std::string(191, '/') + "bin/sh\n";
                        EXPECT_EQ(line.size(), 200u);
                        return Programs{{"vantrel-open", line + usage_body("vantrel-open")}};
                      }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace vantrel
