#include "platform/linux/bundle_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/bundle.h"
#include "platform/fd.h"
#include "platform/fs.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

UpdaterError archive_error(std::string text) { return UpdaterError{"Archive", std::move(text)}; }
UpdaterError install_error(std::string text) { return UpdaterError{"Install", std::move(text)}; }

std::string errno_text(int err) { return std::strerror(err); }

// Control characters escaped, so that error texts stay on one line.
std::string escape_controls(std::string_view text) {
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += ch;
    }
  }
  return out;
}

// An entry name or path as it appears in an error text.
std::string shown(std::string_view name) { return "\"" + escape_controls(name) + "\""; }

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
  Unpacker(int root_fd, const UnpackLimits& limits) : root_fd_(root_fd), limits_(limits) {}

  std::optional<UpdaterError> run(std::string_view data) {
    ArchiveReader reader;
    if (reader.a == nullptr) return archive_error("could not start the archive reader");
    // Anything but ARCHIVE_OK means gzip would run as an outside program.
    if (archive_read_support_filter_gzip(reader.a) != ARCHIVE_OK ||
        archive_read_support_format_tar(reader.a) != ARCHIVE_OK) {
      return archive_error("this build cannot read .tar.gz archives");
    }
    if (archive_read_open_memory(reader.a, data.data(), data.size()) != ARCHIVE_OK) {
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
    return text != nullptr ? escape_controls(text) : "unknown error";
  }

  // Opens (creating where missing) the folders above the entry without following
  // links, so nothing is ever written through a link or outside the staging folder.
  Result<Fd> open_parent(const std::vector<std::string>& parts, std::string_view name) {
    Fd current(::dup(root_fd_));
    if (!current.valid()) return Error{"dup: " + errno_text(errno)};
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
    const std::string& leaf = parts->back();
    const mode_t perm = archive_entry_perm(entry) & 0777;

    if (type == AE_IFDIR) {
      if (::mkdirat(parent->get(), leaf.c_str(), 0700) == 0) {
        if (parts->size() == 1) have_top_ = true;
      } else if (errno == EEXIST) {
        struct stat st {};
        if (::fstatat(parent->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode)) {
          return archive_error("archive entry replaces a file or link: " + shown(name));
        }
      } else {
        return install_error("could not create " + shown(name) + ": " + errno_text(errno));
      }
      // The owner keeps write access so that later entries can be added.
      if (::fchmodat(parent->get(), leaf.c_str(), perm | 0700, 0) != 0) {
        return install_error("could not set the mode of " + shown(name) + ": " + errno_text(errno));
      }
      return std::nullopt;
    }

    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      std::string_view target_text = target != nullptr ? target : "";
      // The link's folder lies parts.size() - 2 levels below the bundle's top.
      if (!link_stays_inside(target_text, parts->size() - 2)) {
        return archive_error("link leaves the bundle: " + shown(name) + " -> " +
                             shown(target_text));
      }
      if (::symlinkat(std::string(target_text).c_str(), parent->get(), leaf.c_str()) != 0) {
        return errno == EEXIST
                   ? archive_error("duplicate archive entry: " + shown(name))
                   : install_error("could not create " + shown(name) + ": " + errno_text(errno));
      }
      return std::nullopt;
    }

    Fd file(::openat(parent->get(), leaf.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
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
    return std::nullopt;
  }

  int root_fd_;
  UnpackLimits limits_;
  std::size_t entries_ = 0;
  std::uint64_t bytes_ = 0;
  bool have_top_ = false;
};

Result<void> default_rename(const fs::path& from, const fs::path& to) {
  return rename_file(from, to);
}

// Removes the staging folder on every path unless released.
class StagingFolder {
 public:
  explicit StagingFolder(fs::path path) : path_(std::move(path)) {}
  ~StagingFolder() {
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
  }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  const fs::path& path() const { return path_; }
  // Keeps the folder (it holds the only copy of the old bundle).
  void keep() { path_.clear(); }

 private:
  fs::path path_;
};

}  // namespace

Result<fs::path> bundle_of_executable(const fs::path& exe) {
  auto bundle = app_bundle_containing(exe);
  if (!bundle) {
    return Error{"the running executable " + shown(exe.string()) +
                 " is not inside an application bundle (NAME.app/Contents/MacOS)"};
  }
  return std::move(*bundle);
}

std::optional<UpdaterError> install_bundle_archive(std::string_view archive, const fs::path& bundle,
                                                   std::string_view executable_name,
                                                   const UnpackLimits& limits, const SwapOps& ops) {
  auto rename = ops.rename ? ops.rename : default_rename;
  struct stat bundle_st {};
  if (::lstat(bundle.c_str(), &bundle_st) != 0 || !S_ISDIR(bundle_st.st_mode)) {
    return install_error("the bundle " + shown(bundle.string()) + " is not a folder");
  }

  // Beside the bundle, so every rename stays on one file system.
  std::string pattern =
      (bundle.parent_path() / ("." + bundle.filename().string() + ".update-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return install_error("could not create a staging folder beside " + shown(bundle.string()) +
                         ": " + errno_text(errno));
  }
  StagingFolder staging{fs::path(pattern)};
  {
    Fd root(::open(staging.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root.valid()) {
      return install_error("could not open the staging folder: " + errno_text(errno));
    }
    Unpacker unpacker(root.get(), limits);
    if (auto error = unpacker.run(archive)) return error;
  }

  const fs::path staged = staging.path() / kArchiveBundleName;
  const fs::path staged_exe = staged / "Contents" / "MacOS" / executable_name;
  struct stat exe_st {};
  if (::lstat(staged_exe.c_str(), &exe_st) != 0 || !S_ISREG(exe_st.st_mode) ||
      (exe_st.st_mode & 0111) == 0) {
    return archive_error("the update archive has no executable " + std::string(kArchiveBundleName) +
                         "/Contents/MacOS/" + shown(executable_name));
  }

  const fs::path aside = staging.path() / "previous.app";
  if (auto moved = rename(bundle, aside); !moved) {
    return install_error("could not move the old bundle aside: " + moved.error());
  }
  if (auto moved = rename(staged, bundle); !moved) {
    if (auto back = rename(aside, bundle); !back) {
      // The old bundle now lives only in the staging folder: keep it there.
      staging.keep();
      return install_error("could not move the new bundle in (" + moved.error() +
                           ") nor the old one back (" + back.error() + "); the old bundle is at " +
                           shown(aside.string()));
    }
    return install_error("could not move the new bundle in: " + moved.error());
  }
  return std::nullopt;
}

}  // namespace vantrel
