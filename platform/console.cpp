#include "platform/console.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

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
  std::lock_guard<std::mutex> lock(console_mutex());
  const char* p = buffer.data();
  size_t left = buffer.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void print_stdout(std::string_view line) { write_line(STDOUT_FILENO, line); }
void print_stderr(std::string_view line) { write_line(STDERR_FILENO, line); }

}  // namespace vantrel
