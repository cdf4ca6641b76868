#include "tests/integration/updater/test_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace vantrel::testing {
namespace {

namespace fs = std::filesystem;

la_ssize_t append_to_string(archive*, void* user, const void* data, size_t size) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

std::string mode_text(int mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%o", mode & 07777);
  return text;
}

}  // namespace

TarEntry tar_dir(std::string path, int mode) {
  return {std::move(path), TarEntry::Kind::Dir, "", mode};
}
TarEntry tar_file(std::string path, std::string content, int mode) {
  return {std::move(path), TarEntry::Kind::File, std::move(content), mode};
}
TarEntry tar_symlink(std::string path, std::string target) {
  return {std::move(path), TarEntry::Kind::Symlink, std::move(target), 0777};
}

std::string make_tar_gz(const std::vector<TarEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_in_last_block(a, 1);
  EXPECT_EQ(archive_write_open(a, &out, nullptr, append_to_string, nullptr), ARCHIVE_OK);
  for (const TarEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    archive_entry_set_mtime(entry, 1750000000, 0);
    switch (e.kind) {
      case TarEntry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case TarEntry::Kind::Dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case TarEntry::Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
      case TarEntry::Kind::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.data.c_str());
        break;
      case TarEntry::Kind::CharDevice:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdev(entry, makedev(1, 3));
        break;
      case TarEntry::Kind::Fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    if (e.kind == TarEntry::Kind::File && !e.data.empty()) {
      EXPECT_EQ(archive_write_data(a, e.data.data(), e.data.size()),
                static_cast<la_ssize_t>(e.data.size()));
    }
    archive_entry_free(entry);
  }
  EXPECT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
  return out;
}

std::vector<TarEntry> good_bundle_entries() {
  return {
      tar_dir("Vantrel.app/"),
      tar_dir("Vantrel.app/Contents/"),
      tar_file("Vantrel.app/Contents/Info.plist", "<plist>new</plist>\n"),
      tar_dir("Vantrel.app/Contents/MacOS/"),
      tar_file("Vantrel.app/Contents/MacOS/vantrel", "#!/bin/sh\necho new\n", 0755),
      tar_file("Vantrel.app/Contents/MacOS/vantrel-open", "#!/bin/sh\nexit 0\n", 0750),
      // No folder entry: the unpacker makes the folders a file needs.
      tar_file("Vantrel.app/Contents/Resources/new-only.txt", "only in the new version", 0600),
      tar_symlink("Vantrel.app/Contents/Resources/current", "../MacOS/vantrel"),
  };
}

std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat st {};
    EXPECT_EQ(::lstat(it->path().c_str(), &st), 0);
    const std::string rel = it->path().lexically_relative(dir).string();
    if (S_ISDIR(st.st_mode)) {
      tree[rel] = "d " + mode_text(static_cast<int>(st.st_mode));
    } else if (S_ISLNK(st.st_mode)) {
      tree[rel] = "l " + fs::read_symlink(it->path()).string();
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream in(it->path(), std::ios::binary);
      std::stringstream content;
      content << in.rdbuf();
      tree[rel] = "f " + mode_text(static_cast<int>(st.st_mode)) + " " + content.str();
    } else {
      tree[rel] = "other";
    }
  }
  return tree;
}

std::map<std::string, std::string> tree_of(const std::vector<TarEntry>& entries,
                                           const std::string& top) {
  std::map<std::string, std::string> tree;
  for (const TarEntry& e : entries) {
    std::string rel = fs::path(e.path).lexically_relative(top).lexically_normal().string();
    if (!rel.empty() && rel.back() == '/') rel.pop_back();
    if (rel == "." || rel.empty()) continue;
    // Folders implied by a file's path.
    for (fs::path p = fs::path(rel).parent_path(); !p.empty(); p = p.parent_path()) {
      tree.emplace(p.string(), "d 755");
    }
    switch (e.kind) {
      case TarEntry::Kind::Dir:
        tree[rel] = "d " + mode_text(e.mode);
        break;
      case TarEntry::Kind::File:
        tree[rel] = "f " + mode_text(e.mode) + " " + e.data;
        break;
      case TarEntry::Kind::Symlink:
        tree[rel] = "l " + e.data;
        break;
      default:
        tree[rel] = "other";
    }
  }
  return tree;
}

}  // namespace vantrel::testing
