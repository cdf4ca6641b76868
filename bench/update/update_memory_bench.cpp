// Peak resident memory (VmHWM) of a process that installs a 100 MB update archive from
// a loopback HTTPS server:
//   update_memory_bench prepare DIR    makes DIR/archive.tar.gz, its signature and its
//                                      SHA-256
//   update_memory_bench in-memory DIR  the body read whole into memory, verified and
//                                      unpacked from there
//   update_memory_bench streamed DIR   the updater's own install: the body written
//                                      into the staging folder, verified and unpacked
//                                      from the file
// Each measuring mode prints the peak at rest (server up, bundle written) and after
// the install.
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <variant>

#include "platform/http.h"
#include "platform/http_testing.h"
#include "platform/linux/bundle_install.h"
#include "platform/linux/updater.h"
#include "platform/sha256.h"
#include "platform/signature.h"
#include "tests/support/capture_server.h"
#include "tests/unit/feeds/test_signer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// std::size_t{100} << 20 is 104,857,600 bytes. Both the payload entry's declared size and the size
// check after the install use it.
constexpr std::size_t kPayloadBytes = std::size_t{100} << 20;

// Finds the line starting "VmHWM:" (peak resident set, in KiB) and shows it in MB. For example,
// 204800 kB gives "200.0 MB". Returns "unknown" if no line matches.
std::string vm_hwm() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) {
      std::istringstream fields(line.substr(6));
      // Reads the number after the 6-character tag; the "kB" unit is left unread.
      long kib = 0;
      fields >> kib;
      char text[32];
      std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(kib) / 1024.0);
      return text;
    }
  }
  return "unknown";
}

// One ustar header; names here are short.
std::string header(const std::string& name, std::uint64_t size, int mode, char type) {
  // Fields that are never set stay NUL, including the name bytes past the given name.
  std::string block(512, '\0');
  auto octal = [&](std::size_t at, std::size_t width, unsigned long long value) {
    // Writes width-1 zero-padded octal digits plus the NUL snprintf adds. For example, mode 0644
    // in width 8 becomes "0000644".
    std::snprintf(block.data() + at, width, "%0*llo", static_cast<int>(width - 1), value);
  };
  std::memcpy(block.data(), name.data(), name.size());
  octal(100, 8, static_cast<unsigned>(mode));
  octal(108, 8, 0);
  octal(116, 8, 0);
  // Eleven octal digits. The payload's 104,857,600 bytes become "00620000000".
  octal(124, 12, size);
  // A fixed mtime value, so every prepare writes identical headers.
  octal(136, 12, 1750000000);
  block[156] = type;
  std::memcpy(block.data() + 257, "ustar", 5);  // then a NUL, and the version "00"
  block[263] = '0';
  block[264] = '0';
  // The checksum is summed with its own field counted as eight spaces.
  std::memset(block.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (char c : block) sum += static_cast<unsigned char>(c);
  // Six octal digits and a NUL, leaving the eighth byte as the space set above.
  std::snprintf(block.data() + 148, 8, "%06o", sum);
  return block;
}

bool put(gzFile out, const std::string& data) {
  // True only when gzwrite takes every byte.
  return gzwrite(out, data.data(), static_cast<unsigned>(data.size())) ==
         static_cast<int>(data.size());
}

bool put_file(gzFile out, const std::string& name, const std::string& content, int mode) {
  // Header, content, then NULs up to the next 512-byte boundary. 30 content bytes get 482 bytes of
  // padding; 512 bytes get none, thanks to the outer % 512.
  return put(out, header(name, content.size(), mode, '0')) && put(out, content) &&
         put(out, std::string((512 - content.size() % 512) % 512, '\0'));
}

// Written both into the archive and into the old bundle, so both name the executable "vantrel".
const char* kPlist =
    "<plist><dict><key>CFBundleExecutable</key><string>vantrel</string></dict></plist>\n";

// A program of the bundle: the helpers answer as the built ones do when started without
// arguments, as the install asks of them.
std::string program(const std::string& name) {
  // The main program is an empty script; only the helpers print usage and exit 2.
  if (name == "vantrel") return "#!/bin/sh\n";
  return "#!/bin/sh\necho 'usage: " + name + " ...' >&2\nexit 2\n";
}

int prepare(const fs::path& dir) {
  const fs::path archive = dir / "archive.tar.gz";
  // "wb1" selects compression level 1, the fastest, since the random payload barely compresses
  // anyway.
  gzFile out = gzopen(archive.c_str(), "wb1");
  if (out == nullptr) return 1;
  bool ok = put_file(out, "Vantrel.app/Contents/Info.plist", kPlist, 0644);
  for (const char* name : {"vantrel", "vantrel-open", "vantrel-fetch"}) {
    ok =
        ok && put_file(out, std::string("Vantrel.app/Contents/MacOS/") + name, program(name), 0755);
  }
  // Random bytes, so compression cannot shrink the archive below the payload.
  ok = ok && put(out, header("Vantrel.app/Contents/Resources/payload", kPayloadBytes, 0644, '0'));
  // One 1 MiB chunk, refilled and written 100 times.
  std::string chunk(1 << 20, '\0');
  // A fixed seed, so every prepare produces the same payload bytes.
  std::uint64_t state = 0x9e3779b97f4a7c15u;
  for (std::size_t written = 0; ok && written < kPayloadBytes; written += chunk.size()) {
    // Three xorshift steps per 8 bytes. The chunk size is a multiple of 8, so memcpy never writes
    // past the end.
    for (std::size_t i = 0; i < chunk.size(); i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      std::memcpy(chunk.data() + i, &state, 8);
    }
    // Plain assignment is enough here, because the loop condition already stops on the first
    // failure.
    ok = put(out, chunk);
  }
  // Two zero blocks end the tar stream. The payload is a multiple of 512 (204,800 blocks), so it
  // needs no padding before them.
  ok = ok && put(out, std::string(1024, '\0'));
  // gzclose flushes the compressed tail, so it is checked even when every write succeeded.
  if (gzclose(out) != Z_OK || !ok) return 1;

  // The whole archive is read back into memory to sign and hash it. This happens only in prepare,
  // never in a measured mode.
  std::ifstream in(archive, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  // Signed with test key 1, whose public key the streamed mode passes as `request.pubkey`.
  std::ofstream(dir / "archive.sig")
      << vantrel::testing::sign_base64(vantrel::testing::load_test_signing_key(1), bytes.str());
  // The digest a release record would list for the archive.
  vantrel::Sha256Hasher sha256;
  sha256.update(bytes.str());
  std::ofstream(dir / "archive.sha256") << sha256.finish_hex();
  // Integer division, so a 101.3 MiB archive prints "101".
  std::cout << "archive: " << fs::file_size(archive) / (1024 * 1024) << " MB\n";
  return 0;
}

// The bundle the install replaces: an Info.plist and the three programs, each marked executable.
void write_old_bundle(const fs::path& bundle) {
  fs::create_directories(bundle / "Contents" / "MacOS");
  std::ofstream(bundle / "Contents" / "Info.plist") << kPlist;
  for (const char* name : {"vantrel", "vantrel-open", "vantrel-fetch"}) {
    std::ofstream(bundle / "Contents" / "MacOS" / name) << program(name);
    fs::permissions(bundle / "Contents" / "MacOS" / name, fs::perms(0755));
  }
}

int measure(const std::string& mode, const fs::path& dir) {
  vantrel::http_testing::set_fetch_program(VANTREL_FETCH_EXE);
  std::string signature;
  // One line each, as prepare wrote them. A missing file leaves the string empty.
  std::getline(std::ifstream(dir / "archive.sig"), signature);
  std::string sha256;
  std::getline(std::ifstream(dir / "archive.sha256"), sha256);

  // Paths without a route are answered NotFound; /archive.tar.gz is served from the file on disk.
  vantrel::testing::CaptureServer server(vantrel::testing::CaptureServer::Answer::NotFound);
  if (!server.running()) return 1;
  vantrel::testing::Route route;
  route.body_file = dir / "archive.tar.gz";
  server.set_routes({{"/archive.tar.gz", route}});
  // Each mode gets its own bundle under DIR, so the two modes don't overwrite each other's result.
  const fs::path bundle = dir / mode / "Vantrel.app";
  write_old_bundle(bundle);
  // Taken once the server is up and the bundle is written, so any rise in the later figure comes
  // from the install.
  const std::string at_rest = vm_hwm();

  const auto started = std::chrono::steady_clock::now();
  std::string error;
  if (mode == "in-memory") {
    // The body limit is 200 MiB, twice the payload, so the cap never cuts the archive short.
    auto body = vantrel::https_get(server.url("/archive.tar.gz"), std::size_t{200} << 20, 120s,
                                   server.ca_file(), "Vantrel/0.4.19");
    if (!body) {
      error = body.error();
    } else if (auto verified = vantrel::verify_signed(*body, signature); !verified) {
      error = verified.error();
    } else if (auto failed = vantrel::install_bundle_archive(*body, bundle, "vantrel")) {
      // A returned value means failure; an empty result means the bundle was installed.
      error = failed->debug();
    }
  } else {
    vantrel::BundleUpdaterOptions options;
    options.ca_file = server.ca_file();
    options.bundle = bundle;
    vantrel::UpdaterRequest request;
    // The offered 0.4.20 differs from this version, and the only listed digest is the one prepare
    // wrote for the archive.
    request.current_version = "0.4.19";
    request.timeout = 120s;
    request.pubkey = vantrel::testing::test_public_key_b64(1);
    request.release_sha256 = {sha256};
    vantrel::PendingUpdate update;
    update.available = true;
    update.version = "0.4.20";
    update.download_url = server.url("/archive.tar.gz");
    update.signature = signature;
    // An UpdaterError alternative means failure; any other alternative counts as installed.
    auto installed = vantrel::BundleUpdater(options).download_and_install(request, update);
    if (const auto* failed = std::get_if<vantrel::UpdaterError>(&installed)) {
      error = failed->debug();
    }
  }
  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Any failure exits 1 before the peak is printed, so figures appear only for a completed
  // install.
  if (!error.empty()) {
    std::cout << mode << ": failed: " << error << "\n";
    return 1;
  }
  // A payload of the wrong size exits 1 without printing anything.
  if (fs::file_size(bundle / "Contents" / "Resources" / "payload") != kPayloadBytes) return 1;
  std::printf("%-9s  peak RSS at rest %s, after installing %s (%.1f s)\n", mode.c_str(),
              at_rest.c_str(), vm_hwm().c_str(), seconds);
  return 0;
}

}  // namespace

// Returns 2 for usage errors; the modes themselves return 0 or 1.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: update_memory_bench prepare|in-memory|streamed DIR\n";
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "prepare") return prepare(argv[2]);
  if (mode == "in-memory" || mode == "streamed") return measure(mode, argv[2]);
  std::cerr << "unknown mode " << mode << "\n";
  return 2;
}
