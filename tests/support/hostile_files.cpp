/*
 * Builds the hostile objects listed in the header at a given path, and checks afterwards that a
 * reader or writer left them as they were. make_hostile_file and hostile_file_intact switch over
 * the same kinds, so a new kind needs a case in both. ScopedFileModesApply uses raw capget/capset
 * to clear, for the calling thread only, the two capabilities that let root ignore file modes, and
 * raises them again when it is destroyed.
 */
#include "tests/support/hostile_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/fs_testing.h"
#include "tests/support/temp_dir.h"

namespace vantrel::testing {
namespace {

// Both capability numbers are below 32, so both bits sit in the first word of the capability data,
// which is the only word the code touches.
constexpr unsigned kDacCaps = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

// Capabilities are per thread on Linux; the raw calls change only the caller's.
bool set_dac_caps(bool on) {
  // With version 3 and pid 0, the calls address the calling thread and fill
  // _LINUX_CAPABILITY_U32S_3 data words.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  if (on) {
    // Turning the capabilities on raises only what the permitted set allows. Turning them off
    // clears the bits from the effective set but keeps them permitted, which is what lets the
    // destructor raise them again.
    data[0].effective |= data[0].permitted & kDacCaps;
  } else {
    data[0].effective &= ~kDacCaps;
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

const std::vector<HostileCase>& hostile_cases() {
  // The function-local static is built once, on the first call, and the returned reference stays
  // valid for the rest of the program.
  static const std::vector<HostileCase> cases = {
      {HostileKind::kFifo, "fifo"},
      {HostileKind::kLinkToFifo, "link_to_fifo"},
      {HostileKind::kLinkToDevZero, "link_to_dev_zero"},
      {HostileKind::kDirectory, "directory"},
      {HostileKind::kHuge, "50_mb"},
      {HostileKind::kUnreadable, "unreadable"},
  };
  return cases;
}

const std::vector<HostileCase>& planted_temporary_cases() {
  static const std::vector<HostileCase> cases = [] {
    // Starts from hostile_cases() so the planted list keeps that order, then adds the two kinds
    // whose content is readable.
    std::vector<HostileCase> all = hostile_cases();
    all.push_back({HostileKind::kRegular, "regular_file"});
    all.push_back({HostileKind::kLinkToFile, "link_to_file"});
    return all;
  }();
  return cases;
}

std::filesystem::path temporary_name_path(const std::filesystem::path& file, TemporaryName which) {
  if (which == TemporaryName::kNext) return fs_testing::next_temporary_path(file);
  // For the old fixed name, "state.json" gives "state.json.tmp".
  std::filesystem::path old = file;
  old += ".tmp";
  return old;
}

const char* temporary_name_text(TemporaryName which) {
  return which == TemporaryName::kNext ? "next temporary name" : "old fixed name";
}

void make_hostile_file(const std::filesystem::path& file, HostileKind kind,
                       const std::string& valid_content) {
  namespace fs = std::filesystem;
  std::error_code ec;
  switch (kind) {
    case HostileKind::kFifo:
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0) << file;
      break;
    case HostileKind::kLinkToFifo: {
      // The FIFO gets a hidden name beside the link, such as ".state.fifo" for "state", so the
      // tested name itself holds only the link.
      fs::path fifo = file.parent_path() / ("." + file.filename().string() + ".fifo");
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
      fs::create_symlink(fifo, file, ec);
      ASSERT_FALSE(ec) << ec.message();
      break;
    }
    case HostileKind::kLinkToDevZero:
      fs::create_symlink("/dev/zero", file, ec);
      ASSERT_FALSE(ec) << ec.message();
      break;
    case HostileKind::kDirectory:
      ASSERT_TRUE(fs::create_directory(file, ec)) << ec.message();
      break;
    case HostileKind::kHuge: {
      // Valid content padded with blanks: a reader without a size bound would find
      // it usable after trimming, so only the size makes it unusable.
      int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      // The first 1 MiB block holds valid_content padded with blanks. Content longer than 1 MiB is
      // cut to 1 MiB by resize.
      std::string block = valid_content;
      block.resize(1024 * 1024, ' ');
      // Fifty writes of 1 MiB give 52428800 bytes, the size hostile_file_intact checks. After the
      // first write the block is all blanks, so the content appears once.
      for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
        block.assign(block.size(), ' ');
      }
      ::close(fd);
      break;
    }
    case HostileKind::kUnreadable:
      write_test_file(file, valid_content);
      // Mode 0 is set only after writing, so the content is in place though no unprivileged reader
      // can open it.
      ASSERT_EQ(::chmod(file.c_str(), 0), 0);
      break;
    case HostileKind::kRegular:
      write_test_file(file, valid_content);
      break;
    case HostileKind::kLinkToFile: {
      const fs::path target = file.parent_path() / ("." + file.filename().string() + ".target");
      write_test_file(target, valid_content);
      fs::create_symlink(target, file, ec);
      ASSERT_FALSE(ec) << ec.message();
      break;
    }
  }
}

bool hostile_file_intact(const std::filesystem::path& file, HostileKind kind,
                         const std::string& valid_content) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // symlink_status does not follow links, so a link is judged as a link and a FIFO is never opened
  // by the check.
  const fs::file_type type = fs::symlink_status(file, ec).type();
  switch (kind) {
    case HostileKind::kFifo:
      return type == fs::file_type::fifo;
    case HostileKind::kLinkToFifo:
    case HostileKind::kLinkToDevZero:
      return type == fs::file_type::symlink;
    case HostileKind::kDirectory:
      // The directory must also still be empty, so a writer that created a file inside it fails
      // the check.
      return type == fs::file_type::directory && fs::is_empty(file, ec) && !ec;
    case HostileKind::kHuge:
      return type == fs::file_type::regular && fs::file_size(file, ec) == 50u * 1024 * 1024;
    case HostileKind::kUnreadable:
      // Not read: without root's capabilities a mode 0000 file cannot be.
      return type == fs::file_type::regular && fs::file_size(file, ec) == valid_content.size() &&
             fs::status(file, ec).permissions() == fs::perms::none;
    case HostileKind::kRegular:
      return type == fs::file_type::regular && read_test_file(file) == valid_content;
    case HostileKind::kLinkToFile:
      // For the link, read_test_file follows it, so the target's content is compared too.
      return type == fs::file_type::symlink && read_test_file(file) == valid_content;
  }
  // Reached only for a value outside the enum.
  return false;
}

ScopedFileModesApply::ScopedFileModesApply() {
  // A process that is not root has no such capabilities in use, so nothing is dropped and dropped_
  // stays false.
  if (::geteuid() != 0) return;
  dropped_ = set_dac_caps(false);
  if (!dropped_) ADD_FAILURE() << "cannot drop the file-mode capabilities";
}

ScopedFileModesApply::~ScopedFileModesApply() {
  // Capabilities are raised again only after a successful drop, so a failed drop never raises
  // anything.
  if (dropped_) (void)set_dac_caps(true);
}

}  // namespace vantrel::testing
