#pragma once
// Runs one test of the running test program from a copy of it placed elsewhere: for
// code that finds things beside its own executable (the opener, the bundle) or that
// ends or replaces its process.
#include <chrono>
#include <filesystem>
#include <string>

#include "platform/process.h"
#include "platform/result.h"

namespace vantrel::testing {

// Copies this program to `exe` and runs it with only the test `test_name`, with this
// process's environment. Its standard output and error go to the file `output`
// ("<exe>.out" when empty; a pipe would stay open as long as anything the copy
// started lives on). Waits at most `timeout`, then kills it; an error then.
Result<CommandOutput> run_test_copy(const std::filesystem::path& exe, const std::string& test_name,
                                    const std::filesystem::path& output = {},
                                    std::chrono::seconds timeout = std::chrono::seconds(60));

}  // namespace vantrel::testing
