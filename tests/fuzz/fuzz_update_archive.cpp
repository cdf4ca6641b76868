// Arbitrary bytes as the tar inside an update archive: the fuzzer gzips them itself,
// so mutations reach the tar reader and the unpacker instead of dying in the gzip
// layer, and installs them over a complete bundle in a folder of its own. Whatever the
// archive holds, the folder afterwards holds one bundle and nothing else, that bundle
// still holds every program the utility runs, in real folders and in a form this
// machine starts (by the installer's own check), and nobody but its owner may write
// anything in it. The check only reads the programs here, in the install and after it:
// the loaders' answers and the helpers' proof, children each, would slow every run
// that reaches them tenfold, and hold nothing the archive's bytes decide beyond what
// the reading sees.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/bundle.h"
#include "platform/linux/bundle_install.h"
#include "platform/linux/bundle_install_testing.h"
#include "platform/linux/runnable_program.h"

namespace fs = std::filesystem;

namespace {

// A temporary folder, removed when the fuzzer exits. Every run makes and removes a
// few dozen files, so a memory-backed /dev/shm is preferred unless TMPDIR names a place.
fs::path scratch_parent() {
  std::error_code ec;
  if (std::getenv("TMPDIR") == nullptr && fs::is_directory("/dev/shm", ec) &&
      ::access("/dev/shm", W_OK) == 0) {
    return "/dev/shm";
  }
  return fs::temp_directory_path();
}

struct Root {
  Root() {
    std::string pattern = (scratch_parent() / "vtl-fuzz-archive-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~Root() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

std::string gzip(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

constexpr const char* kPrograms[] = {"vantrel", "vantrel-open", "vantrel-fetch"};

void write_old_bundle(const fs::path& bundle) {
  std::error_code ec;
  fs::create_directories(bundle / "Contents" / "MacOS", ec);
  if (ec) std::abort();
  std::ofstream(bundle / "Contents" / "Info.plist")
      << "<plist><dict><key>CFBundleExecutable</key><string>vantrel</string></dict></plist>\n";
  for (const char* name : kPrograms) {
    const fs::path program = bundle / "Contents" / "MacOS" / name;
    std::ofstream(program) << "#!/bin/sh\necho 'usage: " << name << " ...' >&2\nexit 2\n";
    fs::permissions(program, fs::perms(0755), ec);
  }
}

// A regular file its owner may run, which the installer's check reads as a program this
// machine starts.
bool owner_may_run(const fs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
    return false;
  }
  static const vantrel::Result<vantrel::ElfTarget> here = vantrel::running_target();
  if (!here) std::abort();
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  vantrel::RunnableOptions read_only;
  read_only.ask_loader = false;
  const bool runs = vantrel::check_runnable(fd, file, *here, read_only).ok();
  ::close(fd);
  return runs;
}

bool real_folder(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The bundle at the path is one the utility can run from.
void check_bundle(const fs::path& bundle) {
  if (!real_folder(bundle / "Contents") || !real_folder(bundle / "Contents" / "MacOS")) {
    std::abort();
  }
  auto executable = vantrel::bundle_executable(bundle);
  if (!executable || !owner_may_run(*executable)) std::abort();
  // The executable the bundle starts is none of the helpers.
  for (const char* helper : {"vantrel-open", "vantrel-fetch"}) {
    if (executable->filename() == helper) std::abort();
  }
  for (const char* name : kPrograms) {
    if (!owner_may_run(bundle / "Contents" / "MacOS" / name)) std::abort();
  }
  for (auto it = fs::recursive_directory_iterator(bundle); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) std::abort();
    if (!S_ISLNK(st.st_mode) && (st.st_mode & 022) != 0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Root scratch;
  static const bool read_only = [] {
    vantrel::bundle_install_testing::set_programs_started(false);
    return true;
  }();
  (void)read_only;
  const fs::path root = scratch.path / "run";
  const fs::path apps = root / "Applications";
  const fs::path bundle = apps / "Vantrel.app";
  std::error_code ec;
  fs::remove_all(root, ec);
  write_old_bundle(bundle);

  vantrel::UnpackLimits limits;
  limits.max_bytes = 1 << 20;
  limits.max_entries = 1000;
  (void)vantrel::install_bundle_archive(
      gzip(std::string_view(reinterpret_cast<const char*>(data), size)), bundle, "vantrel", limits);

  std::size_t names = 0;
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.path() != apps) std::abort();
  }
  for (const auto& entry : fs::directory_iterator(apps)) {
    if (entry.path() != bundle) std::abort();
    ++names;
  }
  if (names != 1 || !fs::is_directory(fs::symlink_status(bundle))) std::abort();
  check_bundle(bundle);
  return 0;
}
