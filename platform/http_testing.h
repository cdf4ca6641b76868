#pragma once
// For tests only: the helper that HTTPS requests run. Test programs do not lie beside
// a "vantrel-fetch", so they name the built helper (or a stand-in) here.
#include <filesystem>
#include <optional>

namespace vantrel::http_testing {

// The program every later request starts in place of `fetch_program()`'s; none: that
// one again. It is opened here, as `open_fetch_helper` opens the helper at start-up.
void set_fetch_program(std::optional<std::filesystem::path> program);

}  // namespace vantrel::http_testing
