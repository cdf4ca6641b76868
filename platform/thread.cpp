/*
 * Starts detached threads, optionally named, and reports which thread is running. A name given at
 * spawn is set in the kernel, cut to 15 bytes at a character boundary, and kept whole in a
 * thread-local that current_thread_name reads.
 */
#include "platform/thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "platform/fatal.h"
#include "platform/text.h"

namespace vantrel {
namespace {

// Each thread has its own copy. It is set only inside a thread started by try_spawn_thread, before
// its body runs, so every other thread reads none.
thread_local std::optional<std::string> thread_name;

}  // namespace

bool is_main_thread() { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

std::optional<std::string> current_thread_name() {
  if (is_main_thread()) return std::string("main");
  return thread_name;
}

Result<void> try_spawn_thread(std::function<void()> body, std::optional<std::string> name) {
  try {
    std::thread t([body = std::move(body), name = std::move(name)]() mutable {
      if (name) {
        std::string kernel_name = utf8_truncate_bytes(*name, 15);
        pthread_setname_np(pthread_self(), kernel_name.c_str());
        thread_name = std::move(name);
      }
      body();
    });
    t.detach();
  } catch (const std::system_error& e) {
    return Error{e.code().message()};
  }
  return {};
}

void spawn_thread(std::function<void()> body, std::optional<std::string> name,
                  SourceLocation where) {
  if (!try_spawn_thread(std::move(body), std::move(name))) panic("failed to spawn thread", where);
}

}  // namespace vantrel
