#pragma once
// Small fixtures shared by the tests.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::testing {

// A fresh directory under the system's temporary directory, removed with its
// content when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with none, unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Writes `content` to `file`, creating parent directories; fails the test on error.
void write_test_file(const std::filesystem::path& file, const std::string& content);
std::string read_test_file(const std::filesystem::path& file);

// Writes `content` (a script with its #! line) to `file` as `write_test_file` does and
// makes it executable (0755): a stand-in for a program the code under test starts.
// Fails the test on error.
void write_test_executable(const std::filesystem::path& file, const std::string& content);

// The names in the directory, sorted: what a write left behind, hidden names included.
std::vector<std::string> names_in(const std::filesystem::path& dir);

// The text's lines, without their line feeds.
std::vector<std::string> lines_of(const std::string& text);

// The process ids that a test's programs wrote to `file`, apart by blanks or line feeds;
// none when there is no such file.
std::vector<int> pids_in(const std::filesystem::path& file);

// Whether the process `pid` stops running within `bound`: it leaves the process table
// or is a zombie (or dead) there. A process killed once its parent has gone is reaped
// by the one it was handed to, in that one's own time, so a single look would not do.
bool stops_within(int pid, std::chrono::milliseconds bound);

}  // namespace vantrel::testing
