#include "platform/linux/bundle_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/bundle.h"
#include "platform/fetch_protocol.h"
#include "platform/fs.h"
#include "platform/linux/bundle_install_testing.h"
#include "platform/linux/runnable_program.h"
#include "platform/text.h"

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using bundle_install_testing::InstallStep;
using bundle_install_testing::InstallStepHook;

std::atomic<InstallStepHook> step_hook{nullptr};
std::atomic<bool> programs_started{true};

void step(InstallStep at) {
  if (InstallStepHook hook = step_hook.load()) hook(at);
}

using FlushOp = std::function<int(int)>;

// Archives are read from their file in blocks of this size.
constexpr std::size_t kReadBlock = 64 * 1024;

UpdaterError archive_error(std::string text) { return UpdaterError{"Archive", std::move(text)}; }
UpdaterError install_error(std::string text) { return UpdaterError{"Install", std::move(text)}; }

std::string errno_text(int err) { return std::strerror(err); }

// An entry name or path as it appears in an error text.
std::string shown(std::string_view name) { return "\"" + escape_control_chars(name) + "\""; }

struct ArchiveReader {
  archive* a = archive_read_new();
  ~ArchiveReader() {
    if (a != nullptr) archive_read_free(a);
  }
};

// The entry's path as components, without "." and empty ones; an error for an
// absolute path or "..".
Result<std::vector<std::string>> entry_components(std::string_view name) {
  if (name.empty()) return Error{"entry without a name"};
  if (name.front() == '/') return Error{"absolute path in archive: " + shown(name)};
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part == "..") return Error{"\"..\" in archive path: " + shown(name)};
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

// A link target stays inside the bundle when it is relative, its ".." components all
// come first and climb no higher than the bundle's top. Entries are never written
// through links (see open_parent), so a link's own folder is a real folder at the
// depth its name says, and a target without ".." after its first other component can
// only descend from there.
bool link_stays_inside(std::string_view target, std::size_t link_depth) {
  if (target.empty() || target.front() == '/') return false;
  std::size_t ups = 0;
  bool descended = false;
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    std::string_view part = target.substr(start, end - start);
    if (part == "..") {
      if (descended) return false;
      ++ups;
    } else if (!part.empty() && part != ".") {
      descended = true;
    }
    start = end + 1;
  }
  return ups <= link_depth;
}

class Unpacker {
 public:
  Unpacker(int root_fd, const UnpackLimits& limits, const FlushOp& flush)
      : root_fd_(root_fd), limits_(limits), flush_(flush) {}

  std::optional<UpdaterError> run(int archive_fd) {
    ArchiveReader reader;
    if (reader.a == nullptr) return archive_error("could not start the archive reader");
    // Anything but ARCHIVE_OK means gzip would run as an outside program.
    if (archive_read_support_filter_gzip(reader.a) != ARCHIVE_OK ||
        archive_read_support_format_tar(reader.a) != ARCHIVE_OK) {
      return archive_error("this build cannot read .tar.gz archives");
    }
    if (archive_read_open_fd(reader.a, archive_fd, kReadBlock) != ARCHIVE_OK) {
      return archive_error("unreadable update archive: " + reader_error(reader.a));
    }
    while (true) {
      archive_entry* entry = nullptr;
      int status = archive_read_next_header(reader.a, &entry);
      if (status == ARCHIVE_EOF) break;
      if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
        return archive_error("damaged update archive: " + reader_error(reader.a));
      }
      if (++entries_ > limits_.max_entries) {
        return archive_error("the update archive has more than " +
                             std::to_string(limits_.max_entries) + " entries");
      }
      if (auto error = unpack_entry(reader.a, entry)) return error;
    }
    if (!have_top_) return archive_error("the update archive holds no Vantrel.app/");
    return std::nullopt;
  }

 private:
  static std::string reader_error(archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? escape_control_chars(text) : "unknown error";
  }

  // Opens (creating where missing) the folders above the entry without following
  // links, so nothing is ever written through a link or outside the staging folder.
  Result<Fd> open_parent(const std::vector<std::string>& parts, std::string_view name) {
    // Children started meanwhile (by other threads) must not hold the staging folder:
    // its lock would outlive a killed install for as long as they run.
    Fd current(::fcntl(root_fd_, F_DUPFD_CLOEXEC, 0));
    if (!current.valid()) return Error{"could not open the staging folder: " + errno_text(errno)};
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      const char* part = parts[i].c_str();
      if (::mkdirat(current.get(), part, 0755) == 0) {
        if (i == 0) have_top_ = true;
        // A folder only implied by its entries gets the usual mode, whatever the umask.
        if (::fchmodat(current.get(), part, 0755, 0) != 0) {
          return Error{"could not set the mode of a folder of " + shown(name) + ": " +
                       errno_text(errno)};
        }
      } else if (errno != EEXIST) {
        return Error{"could not create the folder of " + shown(name) + ": " + errno_text(errno)};
      }
      Fd next(::openat(current.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next.valid()) {
        if (errno == ELOOP || errno == ENOTDIR) {
          return Error{"archive entry goes through a link or a file: " + shown(name)};
        }
        return Error{"could not open the folder of " + shown(name) + ": " + errno_text(errno)};
      }
      current = std::move(next);
    }
    return current;
  }

  std::optional<UpdaterError> unpack_entry(archive* a, archive_entry* entry) {
    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name != nullptr ? raw_name : "";
    auto parts = entry_components(name);
    if (!parts) return archive_error(parts.error());
    if (parts->empty()) return std::nullopt;  // "./"
    if (parts->size() > limits_.max_depth) {
      return archive_error("archive entry more than " + std::to_string(limits_.max_depth) +
                           " names deep: " + shown(name));
    }
    if ((*parts)[0] != kArchiveBundleName) {
      return archive_error("archive entry outside " + std::string(kArchiveBundleName) +
                           "/: " + shown(name));
    }
    if (archive_entry_hardlink(entry) != nullptr) {
      return archive_error("hard link in archive: " + shown(name));
    }
    const mode_t type = archive_entry_filetype(entry);
    if (type != AE_IFDIR && type != AE_IFREG && type != AE_IFLNK) {
      return archive_error("special file in archive: " + shown(name));
    }
    if (parts->size() == 1 && type != AE_IFDIR) {
      return archive_error(std::string(kArchiveBundleName) + " is not a folder in the archive");
    }

    auto parent = open_parent(*parts, name);
    if (!parent) {
      bool refused = parent.error().rfind("archive entry", 0) == 0;
      return refused ? archive_error(parent.error()) : install_error(parent.error());
    }
    // The step comes while the entry's folder is still open, so that a test looking at
    // the process's descriptors then sees that one too.
    auto error = write_entry(a, entry, parent->get(), *parts, name, type);
    if (!error) step(InstallStep::kEntryUnpacked);
    return error;
  }

  std::optional<UpdaterError> write_entry(archive* a, archive_entry* entry, int parent_fd,
                                          const std::vector<std::string>& parts,
                                          const std::string& name, mode_t type) {
    const std::string& leaf = parts.back();
    // Nobody but the owner may change what the utility runs.
    const mode_t perm = archive_entry_perm(entry) & 0755;

    if (type == AE_IFDIR) {
      if (::mkdirat(parent_fd, leaf.c_str(), 0700) == 0) {
        if (parts.size() == 1) have_top_ = true;
      } else if (errno == EEXIST) {
        struct stat st {};
        if (::fstatat(parent_fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode)) {
          return archive_error("archive entry replaces a file or link: " + shown(name));
        }
      } else {
        return install_error("could not create " + shown(name) + ": " + errno_text(errno));
      }
      // The owner keeps write access so that later entries can be added (and the
      // folder can be removed again).
      if (::fchmodat(parent_fd, leaf.c_str(), perm | 0700, 0) != 0) {
        return install_error("could not set the mode of " + shown(name) + ": " + errno_text(errno));
      }
      return std::nullopt;
    }

    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      std::string_view target_text = target != nullptr ? target : "";
      // The link's folder lies parts.size() - 2 levels below the bundle's top.
      if (!link_stays_inside(target_text, parts.size() - 2)) {
        return archive_error("link leaves the bundle: " + shown(name) + " -> " +
                             shown(target_text));
      }
      if (::symlinkat(std::string(target_text).c_str(), parent_fd, leaf.c_str()) != 0) {
        return errno == EEXIST
                   ? archive_error("duplicate archive entry: " + shown(name))
                   : install_error("could not create " + shown(name) + ": " + errno_text(errno));
      }
      return std::nullopt;
    }

    Fd file(::openat(parent_fd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     0600));
    if (!file.valid()) {
      return errno == EEXIST
                 ? archive_error("duplicate archive entry: " + shown(name))
                 : install_error("could not create " + shown(name) + ": " + errno_text(errno));
    }
    std::array<char, 64 * 1024> buffer{};
    while (true) {
      la_ssize_t got = archive_read_data(a, buffer.data(), buffer.size());
      if (got == 0) break;
      if (got < 0) return archive_error("damaged update archive: " + reader_error(a));
      bytes_ += static_cast<std::uint64_t>(got);
      if (bytes_ > limits_.max_bytes) {
        return archive_error("the update archive unpacks to more than " +
                             std::to_string(limits_.max_bytes) + " bytes");
      }
      if (int err = write_all(file.get(),
                              std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
        return install_error("could not write " + shown(name) + ": " + errno_text(err));
      }
    }
    if (::fchmod(file.get(), perm) != 0) {
      return install_error("could not set the mode of " + shown(name) + ": " + errno_text(errno));
    }
    // Now, while it is open for writing: its mode may not let the owner open it again.
    if (int err = flush_(file.get())) {
      return install_error("could not write " + shown(name) + " to disk: " + errno_text(err));
    }
    return std::nullopt;
  }

  int root_fd_;
  UnpackLimits limits_;
  const FlushOp& flush_;
  std::size_t entries_ = 0;
  std::uint64_t bytes_ = 0;
  bool have_top_ = false;
};

// Exchanges two folders with renameat2(RENAME_EXCHANGE), through the system call
// itself since not every C library wraps it.
int default_exchange(const fs::path& a, const fs::path& b) {
  if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) {
    return 0;
  }
  return errno;
}

Result<void> default_rename(const fs::path& from, const fs::path& to) {
  return rename_file(from, to);
}

// fsync(2). A file system that offers no flush for the file answers EINVAL: there is
// then nothing to wait for.
int default_flush(int fd) { return ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno; }

// What a file system that cannot exchange two names in one step answers.
bool exchange_unsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

// Removal of a staging folder: no link is followed, a folder whose owner lacks write
// access is opened up first, and at most so many levels and entries are removed, so a
// hostile tree can neither lead the removal elsewhere nor keep it busy for ever. What
// lies beyond the bounds stays.
struct RemovalBudget {
  static constexpr int kMaxDepth = 128;
  std::size_t entries_left = std::size_t{1} << 22;
};

// A listing of the folder open at `dir_fd`, from its start, on a descriptor of its own.
DIR* open_listing(int dir_fd) {
  const int fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return nullptr;
  }
  ::rewinddir(dir);
  return dir;
}

bool remove_tree_at(int dir_fd, const char* name, RemovalBudget& budget, int depth) {
  if (budget.entries_left == 0) return false;
  --budget.entries_left;
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (S_ISDIR(st.st_mode)) {
    if (depth >= RemovalBudget::kMaxDepth) return false;
    // Before the opening, which a folder its owner may not read refuses.
    if ((st.st_mode & 0700) != 0700 &&
        ::fchmodat(dir_fd, name, (st.st_mode & 07777) | 0700, AT_SYMLINK_NOFOLLOW) != 0) {
      return false;
    }
    Fd sub(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid()) return false;
    // The names first, then the removals: a folder changed while it is read may skip
    // entries.
    std::vector<std::string> names;
    {
      DIR* dir = open_listing(sub.get());
      if (dir == nullptr) return false;
      while (const dirent* e = ::readdir(dir)) {
        std::string_view entry(e->d_name);
        if (entry == "." || entry == "..") continue;
        if (names.size() >= budget.entries_left) break;
        names.emplace_back(entry);
      }
      ::closedir(dir);
    }
    bool all = true;
    for (const std::string& entry : names) {
      all = remove_tree_at(sub.get(), entry.c_str(), budget, depth + 1) && all;
    }
    if (!all) return false;
    if (::unlinkat(dir_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return false;
  } else if (::unlinkat(dir_fd, name, 0) != 0 && errno != ENOENT) {
    return false;
  }
  step(InstallStep::kEntryRemoved);
  return true;
}

// Flushes every folder of the tree at `dir_fd`, each after the folders it holds (the
// files were flushed as they were unpacked, the links are entries of their folders). An
// error names the folder, shown as `shown_path`.
Result<void> flush_folders(int dir_fd, const std::string& shown_path, const FlushOp& flush,
                           std::size_t depth_left) {
  if (depth_left == 0) return Error{"more folders deep than unpacked: " + shown(shown_path)};
  std::vector<std::string> folders;
  {
    DIR* dir = open_listing(dir_fd);
    if (dir == nullptr) {
      return Error{"could not read " + shown(shown_path) + ": " + errno_text(errno)};
    }
    while (const dirent* e = ::readdir(dir)) {
      std::string_view entry(e->d_name);
      if (entry == "." || entry == "..") continue;
      struct stat st {};
      if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        folders.emplace_back(entry);
      }
    }
    ::closedir(dir);
  }
  for (const std::string& name : folders) {
    Fd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const std::string sub_shown = shown_path + "/" + name;
    if (!sub.valid()) return Error{"could not open " + shown(sub_shown) + ": " + errno_text(errno)};
    if (auto flushed = flush_folders(sub.get(), sub_shown, flush, depth_left - 1); !flushed) {
      return flushed;
    }
  }
  if (int err = flush(dir_fd)) {
    return Error{"could not write " + shown(shown_path) + " to disk: " + errno_text(err)};
  }
  return ok_result();
}

// The name of a staging folder of the bundle called `bundle_name`: the prefix and six
// characters of mkdtemp's alphabet.
std::string staging_prefix(const std::string& bundle_name) {
  return "." + bundle_name + ".update-";
}

bool is_staging_name(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size())) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

// Whether `fd` is still the folder called `name` in `parent_fd`.
bool still_named(int parent_fd, const char* name, int fd) {
  struct stat by_name {};
  struct stat by_fd {};
  return ::fstatat(parent_fd, name, &by_name, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstat(fd, &by_fd) == 0 && by_name.st_dev == by_fd.st_dev &&
         by_name.st_ino == by_fd.st_ino;
}

// Removes the staging folders of the bundle that no running install holds: each is
// locked before it is touched, so the folder of an install in progress stays. Links,
// files and other names are left alone. Failures leave what could not be removed for
// the next install.
void remove_leftovers(int parent_fd, const std::string& bundle_name) {
  const std::string prefix = staging_prefix(bundle_name);
  std::vector<std::string> found;
  {
    DIR* dir = open_listing(parent_fd);
    if (dir == nullptr) return;
    while (const dirent* e = ::readdir(dir)) {
      if (is_staging_name(e->d_name, prefix)) found.emplace_back(e->d_name);
    }
    ::closedir(dir);
  }
  for (const std::string& name : found) {
    Fd folder(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) continue;
    if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (!still_named(parent_fd, name.c_str(), folder.get())) continue;
    RemovalBudget budget;
    (void)remove_tree_at(parent_fd, name.c_str(), budget, 0);
  }
}

// Makes and locks a staging folder in `parent_fd`. Another install's clean-up may take
// a new folder between its making and its locking; then it is made anew.
Result<std::pair<fs::path, Fd>> make_staging(const fs::path& bundle, int parent_fd) {
  const fs::path pattern_path =
      bundle.parent_path() / (staging_prefix(bundle.filename().string()) + "XXXXXX");
  int err = 0;
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string pattern = pattern_path.string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      err = errno;
      break;
    }
    fs::path path(pattern);
    const std::string leaf = path.filename().string();
    Fd folder(::openat(parent_fd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) {
      if (errno == ENOENT) continue;
      err = errno;
      break;
    }
    if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) continue;
      err = errno;
      break;
    }
    if (!still_named(parent_fd, leaf.c_str(), folder.get())) continue;
    return std::pair{std::move(path), std::move(folder)};
  }
  return Error{"could not create a staging folder beside " + shown(bundle.string()) + ": " +
               (err != 0 ? errno_text(err) : std::string("taken away each time"))};
}

constexpr const char* kArchiveFileName = "archive.tar.gz";

// The program `name` in the folder `dir_fd`, open for reading, when it is a non-empty
// regular file (not a link to one) its owner may run; why not otherwise.
Result<Fd> open_program_in(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Error{errno == ENOENT || errno == ENOTDIR ? "no such file" : errno_text(errno)};
  }
  if (S_ISLNK(st.st_mode)) return Error{"a symbolic link"};
  if (S_ISDIR(st.st_mode)) return Error{"a folder"};
  if (!S_ISREG(st.st_mode)) return Error{"not a regular file"};
  if ((st.st_mode & S_IXUSR) == 0) return Error{"not executable"};
  if (st.st_size == 0) return Error{"empty"};
  Fd file(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return Error{"unreadable: " + errno_text(errno)};
  // Something else may have taken the name between the look and the opening.
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Error{"not a regular file"};
  return file;
}

// The folder `name` in `dir_fd`, open, when it is a real folder (not a link to one);
// why not otherwise.
Result<Fd> open_real_folder(int dir_fd, const char* name) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Error{errno == ENOENT || errno == ENOTDIR ? "no such file" : errno_text(errno)};
  }
  if (S_ISLNK(st.st_mode)) return Error{"a symbolic link"};
  if (!S_ISDIR(st.st_mode)) return Error{"not a folder"};
  Fd folder(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) return Error{errno_text(errno)};
  return folder;
}

// The symbols that the installed bundle's program `name` (Contents/MacOS/<name> of
// `installed`, opened as a staged program is) cannot bind here either: a quirk this
// machine already lives with, not one a release brings. None when there is no such
// program or its loader does not answer.
std::set<SymbolKey> unbound_in_installed(const fs::path& installed, const std::string& name,
                                         const ElfTarget& here) {
  Fd bundle(::open(installed.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!bundle.valid()) return {};
  auto contents = open_real_folder(bundle.get(), "Contents");
  if (!contents) return {};
  auto macos = open_real_folder(contents->get(), "MacOS");
  if (!macos) return {};
  auto file = open_program_in(macos->get(), name);
  if (!file) return {};
  std::error_code ec;
  const fs::path path = fs::absolute(installed, ec) / "Contents" / "MacOS" / name;
  if (ec) return {};
  auto unbound = unbound_symbols(file->get(), path, here);
  return unbound ? std::move(*unbound) : std::set<SymbolKey>{};
}

// Why `name` in the folder `dir_fd` (at `dir`, inside the staged bundle `bundle`) is
// not a program its owner may run and this machine can start (see runnable_program.h),
// or, for a helper, one that does not prove itself (see `helper_answers`); none when it
// is one. A symbol that the program of that name in the `installed` bundle cannot bind
// here either is not held against it.
std::optional<std::string> not_a_program(int dir_fd, const fs::path& dir, const fs::path& bundle,
                                         const fs::path& installed, const std::string& name,
                                         const ElfTarget& here, bool helper) {
  auto file = open_program_in(dir_fd, name);
  if (!file) return file.error();
  // The staging folder is this install's alone, so the path given to a loader leads to
  // this very file.
  RunnableOptions options;
  options.ask_loader = programs_started.load();
  options.folder = bundle;
  options.folder_shown = kArchiveBundleName;
  // Only asked when the new program needs a symbol that cannot be bound, so that an
  // install of programs that bind costs no more children.
  options.unbound_already = [&] { return unbound_in_installed(installed, name, here); };
  if (auto runs = check_runnable(file->get(), dir / name, here, options); !runs) {
    return runs.error();
  }
  // Started by the descriptor checked above, whatever lies at its path.
  if (helper && options.ask_loader) {
    if (auto answers = helper_answers(file->get(), name); !answers) return answers.error();
  }
  return std::nullopt;
}

UpdaterError missing_from_update(std::string_view what, std::string_view why) {
  return archive_error(std::string(what) +
                       " not found in the update: " + escape_control_chars(why));
}

// A new bundle must hold every program the utility runs, each one this machine can
// start: the executable its Info.plist names (what the relaunch and a restart start),
// the running executable's name (what a login item may still name), the opener the
// relaunch goes through and the HTTPS helper every later event and update needs. The
// folders on the way are real ones: through a link, the installed executable's path
// would no longer lead to its bundle, and no later update could find it. A symbol that
// the `installed` bundle's program of the same name cannot bind here either refuses
// none of them.
std::optional<UpdaterError> check_new_bundle(int staged_fd, const fs::path& staged,
                                             const fs::path& installed,
                                             std::string_view executable_name) {
  const std::string top(kArchiveBundleName);
  const std::string plist_shown = top + "/Contents/Info.plist";
  // The staged bundle lies in the user's folders, whose words would sway how the
  // refusal is classified ("network", "disk", ...): it is named as in the archive.
  const auto refused = [&](std::string_view what, std::string_view why) {
    return missing_from_update(what, replace_all(why, staged.string(), top));
  };
  auto contents = open_real_folder(staged_fd, "Contents");
  if (!contents) return refused(top + "/Contents", contents.error());
  struct stat st {};
  if (::fstatat(contents->get(), "Info.plist", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return refused(plist_shown, errno == ENOENT || errno == ENOTDIR ? std::string("no such file")
                                                                    : errno_text(errno));
  }
  auto named = bundle_executable_name(staged);
  if (!named) {
    return refused("the executable (CFBundleExecutable) of " + plist_shown, named.error());
  }
  // The opener would start the helper, which starts nothing.
  for (std::string_view helper : {kOpenerName, fetch_protocol::kProgramName}) {
    if (*named == helper) {
      return refused("the executable (CFBundleExecutable) of " + plist_shown,
                     "it names the helper " + std::string(helper));
    }
  }
  auto macos = open_real_folder(contents->get(), "MacOS");
  if (!macos) return refused(top + "/Contents/MacOS", macos.error());
  auto here = running_target();
  if (!here) return install_error(here.error());
  struct Program {
    std::string name;
    const char* role;
    bool helper;
  };
  const Program programs[] = {
      {*named, " (the CFBundleExecutable of Contents/Info.plist)", false},
      {std::string(executable_name), "", false},
      {std::string(kOpenerName), "", true},
      {std::string(fetch_protocol::kProgramName), "", true},
  };
  const fs::path macos_path = staged / "Contents" / "MacOS";
  for (std::size_t i = 0; i < std::size(programs); ++i) {
    const Program& program = programs[i];
    // A name checked already is not checked again, unless a helper's proof is still due.
    const auto same = [&](const Program& other) { return other.name == program.name; };
    if (program.name.empty() || (!program.helper && std::any_of(programs, programs + i, same))) {
      continue;
    }
    if (auto why = not_a_program(macos->get(), macos_path, staged, installed, program.name, *here,
                                 program.helper)) {
      // The name is the Info.plist's, which may hold any character.
      return refused(top + "/Contents/MacOS/" + escape_control_chars(program.name) + program.role,
                     *why);
    }
  }
  return std::nullopt;
}

}  // namespace

Result<fs::path> bundle_of_executable(const fs::path& exe) {
  auto bundle = app_bundle_containing(exe);
  if (!bundle) {
    return Error{"the running executable " + shown(exe.string()) +
                 " is not inside an application bundle (NAME.app/Contents/MacOS)"};
  }
  return std::move(*bundle);
}

namespace bundle_install_testing {

void set_install_step_hook(InstallStepHook hook) { step_hook.store(hook); }

void set_programs_started(bool started) { programs_started.store(started); }

}  // namespace bundle_install_testing

std::variant<BundleInstall, UpdaterError> BundleInstall::begin(const fs::path& bundle) {
  struct stat bundle_st {};
  if (::lstat(bundle.c_str(), &bundle_st) != 0 || !S_ISDIR(bundle_st.st_mode)) {
    return install_error("the bundle " + shown(bundle.string()) + " is not a folder");
  }
  const fs::path parent = bundle.has_parent_path() ? bundle.parent_path() : fs::path(".");
  Fd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd.valid()) {
    return install_error("could not open the folder of " + shown(bundle.string()) + ": " +
                         errno_text(errno));
  }
  remove_leftovers(parent_fd.get(), bundle.filename().string());
  auto made = make_staging(bundle, parent_fd.get());
  if (!made) return install_error(made.error());
  BundleInstall install(bundle, std::move(made->first), std::move(parent_fd),
                        std::move(made->second));
  step(InstallStep::kStagingLocked);
  return install;
}

BundleInstall::BundleInstall(BundleInstall&& other) noexcept
    : bundle_(std::move(other.bundle_)),
      staging_(std::exchange(other.staging_, fs::path())),
      parent_(std::move(other.parent_)),
      lock_(std::move(other.lock_)) {}

BundleInstall::~BundleInstall() {
  if (staging_.empty()) return;
  RemovalBudget budget;
  if (remove_tree_at(parent_.get(), staging_.filename().c_str(), budget, 0)) {
    step(InstallStep::kDone);
  }
}

Result<Fd> BundleInstall::create_archive_file() {
  Fd file(::openat(lock_.get(), kArchiveFileName,
                   O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return Error{"could not create the archive file: " + errno_text(errno)};
  return file;
}

std::optional<UpdaterError> BundleInstall::install(int archive_fd, std::string_view executable_name,
                                                   const UnpackLimits& limits, const SwapOps& ops) {
  if (staging_.empty()) return install_error("this install has ended already");
  if (::lseek(archive_fd, 0, SEEK_SET) != 0) {
    return install_error("could not read the archive file: " + errno_text(errno));
  }
  const FlushOp flush = ops.flush ? ops.flush : default_flush;
  {
    Unpacker unpacker(lock_.get(), limits, flush);
    if (auto error = unpacker.run(archive_fd)) return error;
  }
  // The archive is no longer needed; its room is better left to the swap.
  (void)::unlinkat(lock_.get(), kArchiveFileName, 0);

  const std::string top(kArchiveBundleName);
  const fs::path staged = staging_ / top;
  Fd staged_fd(::openat(lock_.get(), top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!staged_fd.valid()) {
    return install_error("could not open the new bundle: " + errno_text(errno));
  }
  if (auto error = check_new_bundle(staged_fd.get(), staged, bundle_, executable_name)) {
    return error;
  }
  step(InstallStep::kChecked);

  // Otherwise the renames below may reach the disk before the new files' content, and a
  // power cut would leave empty programs at the bundle's path.
  if (auto flushed = flush_folders(staged_fd.get(), top, flush, limits.max_depth); !flushed) {
    return install_error(flushed.error());
  }
  step(InstallStep::kFlushed);

  // The old bundle goes only once the swap is on disk too; when that cannot be made
  // sure of, it stays in the staging folder until the next install removes it.
  const auto settle = [&] {
    step(InstallStep::kSwapped);
    if (flush(parent_.get()) != 0) staging_.clear();
  };

  auto exchange = ops.exchange ? ops.exchange : default_exchange;
  const int exchanged = exchange(staged, bundle_);
  if (exchanged == 0) {
    settle();
    return std::nullopt;
  }
  if (!exchange_unsupported(exchanged)) {
    return install_error("could not exchange the old bundle and the new one: " +
                         errno_text(exchanged));
  }

  auto rename = ops.rename ? ops.rename : default_rename;
  const fs::path aside = staging_ / "previous.app";
  if (auto moved = rename(bundle_, aside); !moved) {
    return install_error("could not move the old bundle aside: " + moved.error());
  }
  step(InstallStep::kMovedAside);
  if (auto moved = rename(staged, bundle_); !moved) {
    if (auto back = rename(aside, bundle_); !back) {
      // The old bundle now lives only in the staging folder: keep it there.
      staging_.clear();
      return install_error("could not move the new bundle in (" + moved.error() +
                           ") nor the old one back (" + back.error() + "); the old bundle is at " +
                           shown(aside.string()));
    }
    return install_error("could not move the new bundle in: " + moved.error());
  }
  settle();
  return std::nullopt;
}

std::optional<UpdaterError> install_bundle_archive(std::string_view archive, const fs::path& bundle,
                                                   std::string_view executable_name,
                                                   const UnpackLimits& limits, const SwapOps& ops) {
  auto begun = BundleInstall::begin(bundle);
  if (auto* error = std::get_if<UpdaterError>(&begun)) return std::move(*error);
  auto& install = std::get<BundleInstall>(begun);
  auto file = install.create_archive_file();
  if (!file) return install_error(file.error());
  if (int err = write_all(file->get(), archive)) {
    return install_error("could not write the archive file: " + errno_text(err));
  }
  return install.install(file->get(), executable_name, limits, ops);
}

}  // namespace vantrel
