/*
 * Writes each console line with its line feed from one buffer while a single process-wide mutex is
 * held.
 */
#include "platform/console.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "platform/fs.h"

namespace vantrel {
namespace {

std::mutex& console_mutex() {
  static std::mutex m;
  return m;
}

void write_line(int fd, std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');
  // The buffer is built before locking, so the lock covers only the write.
  std::lock_guard<std::mutex> lock(console_mutex());
  (void)write_all(fd, buffer);  // a console nobody reads loses the line, nothing more
}

}  // namespace

void print_stdout(std::string_view line) { write_line(STDOUT_FILENO, line); }
void print_stderr(std::string_view line) { write_line(STDERR_FILENO, line); }

}  // namespace vantrel
