// Arbitrary bytes as an update archive, installed over a bundle in a folder of its
// own: whatever the archive holds, the folder afterwards holds the bundle and
// nothing else.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/linux/bundle_install.h"

namespace fs = std::filesystem;

namespace {

// A temporary folder, removed when the fuzzer exits.
struct Root {
  Root() {
    std::string pattern = (fs::temp_directory_path() / "vtl-fuzz-archive-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~Root() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Root scratch;
  const fs::path root = scratch.path / "run";
  const fs::path apps = root / "Applications";
  const fs::path bundle = apps / "Vantrel.app";
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(bundle / "Contents" / "MacOS", ec);
  if (ec) std::abort();

  vantrel::UnpackLimits limits;
  limits.max_bytes = 1 << 20;
  limits.max_entries = 1000;
  (void)vantrel::install_bundle_archive(std::string_view(reinterpret_cast<const char*>(data), size),
                                        bundle, "vantrel", limits);

  std::size_t names = 0;
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.path() != apps) std::abort();
  }
  for (const auto& entry : fs::directory_iterator(apps)) {
    if (entry.path() != bundle) std::abort();
    ++names;
  }
  if (names != 1 || !fs::is_directory(bundle)) std::abort();
  return 0;
}
