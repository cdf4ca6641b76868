#pragma once
// Update archives for tests: gzip-compressed ustar files written here byte by byte
// (not with the library under test), including the entries a safe unpacker must
// refuse.
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vantrel::testing {

struct TarEntry {
  enum class Kind { File, Dir, Symlink, Hardlink, CharDevice, Fifo };
  std::string path;
  Kind kind = Kind::File;
  std::string data;  // a file's content, or a link's target
  int mode = 0644;
};

TarEntry tar_dir(std::string path, int mode = 0755);
TarEntry tar_file(std::string path, std::string content, int mode = 0644);
TarEntry tar_symlink(std::string path, std::string target);

std::string make_tar_gz(const std::vector<TarEntry>& entries);

// An Info.plist that names `executable` as the bundle's executable.
std::string info_plist(const std::string& executable, const std::string& version = "new");

// A helper script that answers as the built helper `name` does when started without
// arguments: its usage line on standard error, and status 2.
std::string helper_script(const std::string& name);

// A small bundle as a release archive carries it: an executable script that prints
// "new", the two helpers (scripts that answer as the built ones do), a plist naming the
// executable, a resource only this version has and a link inside.
std::vector<TarEntry> good_bundle_entries();

// Writes a complete bundle at `bundle` whose executable prints `version` (the programs
// a bundle must hold, a plist and a resource only this version has).
void write_bundle(const std::filesystem::path& bundle, const std::string& version);

// The names in the folder that holds `bundle`: after an install, whether it succeeded
// or not, nothing but the bundle lies there.
std::set<std::string> names_beside(const std::filesystem::path& bundle);

// `bundle` holds `tree` (as `tree_of` gives it) and nothing lies beside it: a refused
// install left the old bundle as it was and took its staging folder away.
void expect_bundle_as_it_was(const std::filesystem::path& bundle,
                             const std::map<std::string, std::string>& tree);

// What lies under `dir`, by relative path: "d 755", "f 644 <content>" or
// "l <target>", without following links.
std::map<std::string, std::string> tree_of(const std::filesystem::path& dir);
// The same for a list of archive entries, as unpacking them should give.
std::map<std::string, std::string> tree_of(const std::vector<TarEntry>& entries,
                                           const std::string& top);

}  // namespace vantrel::testing
