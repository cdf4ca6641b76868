/*
 * Builds the fixtures for updater tests: gzip-compressed ustar archives made from lists of
 * TarEntry, fake bundles written to disk, and helpers that compare them. make_tar_gz writes one
 * 512-byte header block per entry, follows each file's content with zero padding, ends the archive
 * with two empty blocks and compresses the result. Both tree_of overloads describe their input in
 * one shared form, keyed by relative path: "d mode", "f mode content", "l target" or "other". A
 * tree unpacked on disk can therefore be compared directly with the archive entries it came from.
 */
#include "tests/integration/updater/test_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vantrel::testing {
namespace {

namespace fs = std::filesystem;

// One ustar header block. Names up to 100 bytes; the tests need no longer ones.
std::string ustar_header(const TarEntry& e, char type, std::size_t size) {
  std::string block(512, '\0');
  // Copies at most width bytes into the block; text that is too long fails the test but is still
  // cut to fit.
  auto put = [&](std::size_t at, std::size_t width, std::string_view text) {
    EXPECT_LE(text.size(), width) << text;
    std::memcpy(block.data() + at, text.data(), std::min(text.size(), width));
  };
  // Writes width-1 zero-padded octal digits and leaves the field's last byte NUL; for example,
  // mode 0755 in an 8-byte field becomes "0000755".
  auto octal = [&](std::size_t at, std::size_t width, unsigned long long value) {
    char text[32];
    std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(width - 1), value);
    put(at, width - 1, text);
  };
  put(0, 100, e.path);
  octal(100, 8, static_cast<unsigned>(e.mode) & 07777u);
  octal(108, 8, 0);
  octal(116, 8, 0);
  octal(124, 12, size);
  // A fixed modification time, so the same entries always give the same archive bytes.
  octal(136, 12, 1750000000);
  block[156] = type;
  // For hard links and symlinks, data holds the link target, which goes in the link-name field.
  if (type == '1' || type == '2') put(157, 100, e.data);
  put(257, 6, std::string_view("ustar\0", 6));
  put(263, 2, "00");
  if (type == '3') {
    octal(329, 8, 1);  // /dev/null's numbers
    octal(337, 8, 3);
  }
  // The checksum is counted with its own field as blanks.
  std::memset(block.data() + 148, ' ', 8);
  // Sums every byte of the block as unsigned, with the checksum field counted as eight blanks.
  unsigned sum = 0;
  for (char c : block) sum += static_cast<unsigned char>(c);
  char text[8];
  std::snprintf(text, sizeof text, "%06o", sum);
  // Six octal digits and a NUL fill seven bytes, so the eighth keeps the blank set above.
  std::memcpy(block.data() + 148, text, 7);
  return block;
}

// Compresses in one call: the buffer sized by deflateBound lets Z_FINISH end the stream at once,
// and windowBits 15+16 asks zlib for the gzip wrapper.
std::string gzip(const std::string& data) {
  z_stream z{};
  // Archives holding whole built programs are large; no test needs them small.
  const int level = data.size() > (1u << 20) ? Z_BEST_SPEED : Z_BEST_COMPRESSION;
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // Cuts the buffer to the bytes deflate wrote.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Gives only the permission bits in octal with no leading zero; for example, a regular file's
// st_mode 0100644 becomes "644".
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
  // Symlinks are given mode 0777, and the target travels in data.
  return {std::move(path), TarEntry::Kind::Symlink, std::move(target), 0777};
}

std::string make_tar_gz(const std::vector<TarEntry>& entries) {
  std::string tar;
  for (const TarEntry& e : entries) {
    char type = '0';
    std::size_t size = 0;
    // Only File entries count their data as content; every other kind keeps size 0, so no data
    // blocks follow its header.
    switch (e.kind) {
      case TarEntry::Kind::File:
        size = e.data.size();
        break;
      case TarEntry::Kind::Dir:
        type = '5';
        break;
      case TarEntry::Kind::Symlink:
        type = '2';
        break;
      case TarEntry::Kind::Hardlink:
        type = '1';
        break;
      case TarEntry::Kind::CharDevice:
        type = '3';
        break;
      case TarEntry::Kind::Fifo:
        type = '6';
        break;
    }
    tar += ustar_header(e, type, size);
    if (size > 0) {
      tar += e.data;
      // Pads the content to a whole block; 20 bytes get 492 zeros, and 512 bytes get none.
      tar.append((512 - size % 512) % 512, '\0');
    }
  }
  tar.append(1024, '\0');  // two empty blocks end the archive
  return gzip(tar);
}

std::string info_plist(const std::string& executable, const std::string& version) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "  <key>CFBundleExecutable</key>\n  <string>" +
         executable + "</string>\n  <key>CFBundleVersion</key>\n  <string>" + version +
         "</string>\n</dict>\n</plist>\n";
}

// Answers like static_program: a usage line on standard error and status 2.
std::string helper_script(const std::string& name) {
  return "#!/bin/sh\necho 'usage: " + name + " ...' >&2\nexit 2\n";
}

// The programs have different modes (0755, 0750, 0700), so a test can see whether each mode was
// kept.
std::vector<TarEntry> good_bundle_entries() {
  return {
      tar_dir("Vantrel.app/"),
      tar_dir("Vantrel.app/Contents/"),
      tar_file("Vantrel.app/Contents/Info.plist", info_plist("vantrel")),
      tar_dir("Vantrel.app/Contents/MacOS/"),
      tar_file("Vantrel.app/Contents/MacOS/vantrel", "#!/bin/sh\necho new\n", 0755),
      tar_file("Vantrel.app/Contents/MacOS/vantrel-open", helper_script("vantrel-open"), 0750),
      tar_file("Vantrel.app/Contents/MacOS/vantrel-fetch", helper_script("vantrel-fetch"), 0700),
      // No folder entry: the unpacker makes the folders a file needs.
      tar_file("Vantrel.app/Contents/Resources/new-only.txt", "only in the new version", 0600),
      tar_symlink("Vantrel.app/Contents/Resources/current", "../MacOS/vantrel"),
  };
}

void write_bundle(const fs::path& bundle, const std::string& version) {
  const fs::path macos = bundle / "Contents" / "MacOS";
  fs::create_directories(macos);
  // Every program gets mode 0755, and only the main script prints the version. The Resources file
  // is named after the version, so two bundles differ there.
  const std::pair<const char*, std::string> programs[] = {
      {"vantrel", "#!/bin/sh\necho " + version + "\n"},
      {"vantrel-open", helper_script("vantrel-open")},
      {"vantrel-fetch", helper_script("vantrel-fetch")},
  };
  for (const auto& [name, script] : programs) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its permissions change.
    std::ofstream(macos / name, std::ios::binary) << script;
    fs::permissions(macos / name, fs::perms(0755));
  }
  std::ofstream(bundle / "Contents" / "Info.plist", std::ios::binary)
      << info_plist("vantrel", version);
  fs::create_directories(bundle / "Contents" / "Resources");
  std::ofstream(bundle / "Contents" / "Resources" / (version + "-only.txt"), std::ios::binary)
      << "only in the " << version << " version";
}

std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat st {};
    // lstat, not stat, so a symlink is recorded as a link instead of as what it points to.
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
    // Paths are made relative to top; "Vantrel.app/Contents/" becomes "Contents" once its trailing
    // slash is dropped, and "Vantrel.app/" itself gives "." and is skipped.
    std::string rel = fs::path(e.path).lexically_relative(top).lexically_normal().string();
    if (!rel.empty() && rel.back() == '/') rel.pop_back();
    if (rel == "." || rel.empty()) continue;
    // Folders implied by a file's path.
    for (fs::path p = fs::path(rel).parent_path(); !p.empty(); p = p.parent_path()) {
      // emplace never overwrites, so an implied folder is taken as 755. An explicit Dir entry then
      // sets its own mode through operator[].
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

std::set<std::string> names_beside(const fs::path& bundle) {
  std::set<std::string> names;
  // Lists every name in the bundle's parent folder, including the bundle itself.
  for (const auto& e : fs::directory_iterator(bundle.parent_path())) {
    names.insert(e.path().filename().string());
  }
  return names;
}

void expect_bundle_as_it_was(const fs::path& bundle,
                             const std::map<std::string, std::string>& tree) {
  EXPECT_EQ(tree_of(bundle), tree);
  // Only the bundle's own name may be left beside it, so any extra copy or leftover in that folder
  // fails the test.
  EXPECT_EQ(names_beside(bundle), std::set<std::string>{bundle.filename().string()});
}

}  // namespace vantrel::testing
