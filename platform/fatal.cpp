/*
 * Sends every fatal error through one replaceable hook and then aborts. The hook sits in a
 * shared_ptr behind a mutex. panic_with copies that pointer under the lock and calls the hook
 * outside it, so a hook may call take_panic_hook or set_panic_hook without deadlock. A
 * thread-local flag turns a panic raised inside a hook into a bare abort. std::terminate is
 * pointed at the same path during static initialization.
 */
#include "platform/fatal.h"

#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "platform/console.h"
#include "platform/thread.h"

namespace vantrel {
namespace {

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const PanicHook>& hook_slot() {
  static std::shared_ptr<const PanicHook> slot;
  return slot;
}

thread_local bool panicking = false;

[[noreturn]] void on_terminate() {
  PanicInfo info;
  // The location is this file, because the throw site is not known here.
  info.location = PanicLocation{__FILE__, static_cast<std::uint32_t>(__LINE__), 1};
  if (std::exception_ptr ex = std::current_exception()) {
    try {
      std::rethrow_exception(ex);
    } catch (const std::exception& e) {
      info.message = std::string("uncaught exception: ") + e.what();
    } catch (...) {
      // A payload that is not a text: the report says only where it happened.
    }
  } else {
    info.message = "terminate called without an active exception";
  }
  panic_with(std::move(info));
}

const bool terminate_installed = [] {
  std::set_terminate(on_terminate);
  return true;
}();

}  // namespace

void default_panic_hook(const PanicInfo& info) {
  std::string name = current_thread_name().value_or("<unnamed>");
  std::string text = "thread '" + name + "' panicked at " + info.location.file + ":" +
                     std::to_string(info.location.line) + ":" +
                     std::to_string(info.location.column) + ":\n" +
                     info.message.value_or("(panic payload is not a text)");
  print_stderr(text);
}

PanicHook take_panic_hook() {
  std::lock_guard<std::mutex> lock(hook_mutex());
  // Moving out empties the slot, so panic_with falls back to default_panic_hook until a new hook
  // is set.
  std::shared_ptr<const PanicHook> taken = std::move(hook_slot());
  hook_slot().reset();
  if (!taken) return default_panic_hook;
  return *taken;
}

void set_panic_hook(PanicHook hook) {
  auto owned = std::make_shared<const PanicHook>(std::move(hook));
  std::lock_guard<std::mutex> lock(hook_mutex());
  hook_slot() = std::move(owned);
}

void panic_with(PanicInfo info) {
  (void)terminate_installed;
  if (panicking) {
    // A panic inside a hook: there is nobody left to report to.
    print_stderr("thread panicked while processing panic. aborting.");
    std::abort();
  }
  panicking = true;
  std::shared_ptr<const PanicHook> hook;
  {
    std::lock_guard<std::mutex> lock(hook_mutex());
    hook = hook_slot();
  }
  if (hook) {
    (*hook)(info);
  } else {
    default_panic_hook(info);
  }
  // Aborts even when the hook returns, so a panic never lets the program go on.
  std::abort();
}

void panic(std::string_view message, SourceLocation where) {
  panic_with(PanicInfo{std::string(message), PanicLocation{where.file, where.line, where.column}});
}

}  // namespace vantrel
