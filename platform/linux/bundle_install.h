#pragma once
// Replacing the application bundle with the one an update archive holds.
//
// Supported: gzip-compressed tar archives (ustar, pax, GNU) whose entries all lie
// under "Vantrel.app/": directories, regular files and relative symbolic links that
// stay inside the bundle. Permission bits are kept less the set-id and sticky bits and
// the group and other write bits.
// Refused: absolute paths, "..", entries outside "Vantrel.app/", entries written
// through a link or a file, duplicate files, hard links, devices, FIFOs and sockets,
// archives that unpack to more than the limits allow, and a new bundle that lacks a
// program the utility runs or holds one this machine cannot start. Contents and
// Contents/MacOS must be real folders, not links; Contents/Info.plist must name
// (CFBundleExecutable) an executable other than the two helpers; that executable, the
// running executable's name, vantrel-open and vantrel-fetch must each be a non-empty
// regular file in Contents/MacOS that its owner may run and that this machine can start
// (runnable_program.h): a whole, consistent ELF program of the running executable's
// word size, byte order and machine (an executable or a position-independent one, not
// a shared library) whose loader, an ELF program that names no loader of its own, finds
// every library, symbol version and symbol (functions included) it needs here, or a
// "#!" script whose interpreter is such a program or, up to the kernel's depth, such a
// script. A symbol that the installed bundle's program of the same name cannot bind
// here either is no reason to refuse: a release is refused for what it brings, not for
// what this machine already lives with. Each helper is then started once, without
// arguments, with an empty environment and bounded in time, and must end with status 2
// and its usage line, as the built helpers do: what no reading of the file shows (a
// helper that ends at once or crashes as it starts) is refused too. Each of these
// loader runs and helper starts leads a process group of its own, killed whole once its
// answer is read or its bound passes, so nothing it started outlives the check unless
// it left the group (and a helper that leaves something holding its output does not
// hold the install).
// Owners, times and extended attributes are not restored.
//
// How the swap works: each install works in a staging folder of its own beside the
// bundle (".<bundle name>.update-XXXXXX", so on the same file system), locked with
// flock for as long as the install runs. It first removes the staging folders that
// earlier installs of the same bundle left behind (killed before they ended) and no
// running install holds, without following links, giving its owner back the access a
// folder there lacks before opening it, and within bounds. The archive is then written
// into the staging folder (downloaded there, or copied from memory), unpacked next to
// it and the new bundle checked. Each new file is flushed to disk (fsync) as it is
// unpacked and each new folder once it is checked, so the exchange cannot reach the
// disk before what it puts in place. Only then are the new bundle and the old one
// exchanged in one step (renameat2 with RENAME_EXCHANGE), so that a kill at any instant
// leaves the old or the new bundle whole at the bundle's path. The folder holding the
// bundle is flushed next, and the staging folder, which now holds the old bundle, is
// removed last; should that flush fail, the old bundle stays there for the next install
// to remove, so that a power cut never leaves the path without either. Any failure
// before the exchange (a failed flush included) leaves the old bundle untouched and
// removes the staging folder. Every descriptor the install opens is closed on exec, so
// no child started meanwhile holds the staging folder (and with it its lock).
//
// Where the file system cannot exchange (EINVAL, ENOSYS, EOPNOTSUPP), the old bundle is
// moved aside into the staging folder and the new one moved in; when the second move
// fails the old bundle is moved back. Only on that path does a kill between the two
// moves leave no bundle at the path (the old one waits in the staging folder).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/fd.h"
#include "platform/result.h"
#include "platform/updater.h"

namespace vantrel {

// The top entry of every update archive.
inline constexpr std::string_view kArchiveBundleName = "Vantrel.app";

// The bundle B of an executable at B/Contents/MacOS/<name>, when B's name ends in
// ".app" (case-sensitive); an error saying so otherwise.
Result<std::filesystem::path> bundle_of_executable(const std::filesystem::path& exe);

struct UnpackLimits {
  std::uint64_t max_bytes = std::uint64_t{1} << 30;  // all files together, unpacked
  std::size_t max_entries = 100000;
  std::size_t max_depth = 64;  // names in an entry's path, "Vantrel.app" included
};

// The file-system steps of the swap; tests make one fail, or refuse the exchange, to
// see the old bundle stay or come back, or watch their order.
struct SwapOps {
  // Exchanges the two folders in one step: 0, or the errno value of the failure.
  std::function<int(const std::filesystem::path&, const std::filesystem::path&)> exchange;
  // Moves a folder, for file systems that cannot exchange.
  std::function<Result<void>(const std::filesystem::path&, const std::filesystem::path&)> rename;
  // Writes what an open file or folder holds to disk: 0, or the errno value of the
  // failure.
  std::function<int(int fd)> flush;
};

// One install into a bundle: its locked staging folder, removed with whatever it holds
// when the object goes.
class BundleInstall {
 public:
  // Checks that `bundle` is a folder, removes what earlier installs of it left beside
  // it, and makes and locks a new staging folder. Errors are of type "Install".
  static std::variant<BundleInstall, UpdaterError> begin(const std::filesystem::path& bundle);

  BundleInstall(BundleInstall&& other) noexcept;
  BundleInstall& operator=(BundleInstall&&) noexcept = delete;
  BundleInstall(const BundleInstall&) = delete;
  BundleInstall& operator=(const BundleInstall&) = delete;
  ~BundleInstall();

  const std::filesystem::path& staging() const { return staging_; }

  // A new, empty file in the staging folder for the archive, open for reading and
  // writing. An error says why it could not be made.
  Result<Fd> create_archive_file();

  // Unpacks the archive read from `archive_fd` (from its start; already verified),
  // checks the new bundle (see above; `executable_name` is the running executable's)
  // and puts it in place of the bundle. Errors: "Archive" for an archive that is
  // refused or damaged and for a new bundle that lacks a program or holds one that
  // cannot run here (the text names it and says why: "... not found in the update:
  // ..."), "Install" for a failed file-system step, a failed flush included (the text
  // ends with the system's error text). Call it once.
  std::optional<UpdaterError> install(int archive_fd, std::string_view executable_name,
                                      const UnpackLimits& limits = {}, const SwapOps& ops = {});

 private:
  BundleInstall(std::filesystem::path bundle, std::filesystem::path staging, Fd parent, Fd lock)
      : bundle_(std::move(bundle)),
        staging_(std::move(staging)),
        parent_(std::move(parent)),
        lock_(std::move(lock)) {}

  std::filesystem::path bundle_;
  std::filesystem::path staging_;  // empty: nothing left to remove
  Fd parent_;                      // the folder that holds the bundle
  Fd lock_;                        // the staging folder, open and flock'ed
};

// The whole install for an archive held in memory: `BundleInstall::begin`, the archive
// written into the staging folder, then `install`.
std::optional<UpdaterError> install_bundle_archive(std::string_view archive,
                                                   const std::filesystem::path& bundle,
                                                   std::string_view executable_name,
                                                   const UnpackLimits& limits = {},
                                                   const SwapOps& ops = {});

}  // namespace vantrel
