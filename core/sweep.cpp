#include "core/sweep.h"

#include <cxxabi.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>
#include <typeinfo>

#include "core/finder_closer.h"
#include "core/sweep_report.h"
#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/text.h"

namespace vantrel {

std::atomic<std::size_t> active_sweep_count{0};

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(25);
constexpr auto GRACE_PERIOD = std::chrono::milliseconds(2000);
constexpr auto AFTER_KILL_WAIT = std::chrono::milliseconds(500);

std::string demangled(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

std::string address_text(const void* p) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%p", p);
  return buffer;
}

// Called inside a catch block: "<Class: 0x...>" of the exception in flight, or "nil"
// for a thrown null pointer, the closest a C++ throw comes to a nil exception.
std::string describe_current_exception() {
  try {
    throw;
  } catch (std::nullptr_t) {
    return "nil";
  } catch (const std::exception& e) {
    return "<" + demangled(typeid(e)) + ": " + address_text(&e) + ">";
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    // Both C++ runtimes we build with keep an exception_ptr as one pointer to the
    // thrown object.
    std::exception_ptr current = std::current_exception();
    const void* object = nullptr;
    static_assert(sizeof current == sizeof object);
    std::memcpy(&object, &current, sizeof object);
    return "<" + (type ? demangled(*type) : std::string("unknown")) + ": " + address_text(object) +
           ">";
  }
}

// Every call into the workspace goes through here: a fault it raises ends the
// process, as an uncaught exception on the sweep thread would, before any later step
// runs (so no notification, and the sweep count stays raised in a dying process).
template <class F>
auto guarded_send(F&& send) -> decltype(send()) {
  try {
    return send();
  } catch (...) {
    panic("Uncaught exception " + describe_current_exception());
  }
}

Workspace& shared_workspace(const ShellHandle& shell) {
  if (!shell.services().workspace) panic("Class with name NSWorkspace could not be found");
  return shell.workspace();
}

bool is_excluded(std::string_view value, const auto& list) {
  for (std::string_view entry : list) {
    if (ascii_equal_ignore_case(value, entry)) return true;
  }
  return false;
}

}  // namespace

void kill_sweep_thread_main(ShellHandle shell) { run_kill_sweep(std::move(shell)); }

void run_kill_sweep(ShellHandle shell) {
  active_sweep_count.fetch_add(1, std::memory_order_seq_cst);
  print_stderr("🚨 KILLING ALL APPLICATIONS! 🚨");

  FinderCloser closer = start_finder_closer();

  const std::int32_t own_pid = current_pid();
  Workspace& workspace = shared_workspace(shell);
  SweepTargets targets = collect_sweep_targets(workspace, own_pid);
  ask_targets_to_quit(workspace, targets);

  print_stderr("⏳ Waiting up to 2 seconds for graceful shutdown...");
  wait_for_exit(targets, GRACE_PERIOD);

  print_stderr("💀 Force killing any remaining applications...");
  const std::size_t force_closed = force_kill_remaining(targets);
  std::size_t survivors = 0;
  if (force_closed > 0) {
    wait_for_exit(targets, AFTER_KILL_WAIT);
    survivors = count_survivors(targets);
  }

  const std::uint64_t finder_windows = collect_finder_windows(std::move(closer));

  const std::string n = std::to_string(targets.size());
  print_stderr("✅ macOS Vantrel complete. Closed " + n + " application(s).");
  print_stderr("✅ Complete. Closed " + n + " application(s).");

  SweepResult result;
  result.closed_count = targets.size();
  result.force_closed = force_closed;
  result.survivors = survivors;
  result.finder_windows = finder_windows;
  result.session_ended = 0;
  run_sweep_report(shell, result);

  active_sweep_count.fetch_sub(1, std::memory_order_seq_cst);
  // The handle is released when this frame ends, after the count went down.
}

SweepTargets collect_sweep_targets(Workspace& workspace, std::int32_t own_pid) {
  SweepTargets targets;
  const std::vector<RunningApplication> apps =
      guarded_send([&] { return workspace.running_applications(); });
  for (const RunningApplication& app : apps) {
    if (app.activation_policy != ActivationPolicy::Regular) continue;
    const std::int32_t pid = app.pid;
    if (pid < 2 || pid == own_pid) continue;
    const std::string bundle_id = nsstring_to_string(app.bundle_identifier);
    const std::string name = nsstring_to_string(app.localized_name);
    if (is_excluded(bundle_id, EXCLUDED_BUNDLE_IDS)) continue;
    if (is_excluded(name, EXCLUDED_APP_NAMES)) continue;
    // Pinned now: from here on the sweep reaches this process or nothing.
    targets.push_back(ProcessHandle::open(pid));
  }
  return targets;
}

void ask_targets_to_quit(Workspace& workspace, const SweepTargets& targets) {
  std::size_t asked = 0;
  for (const ProcessHandle& target : targets) {
    // A target already gone (or whose id may now belong to someone else) has no
    // application to ask.
    if (!target.exists()) continue;
    if (guarded_send([&] { return workspace.terminate(target.pid()); })) ++asked;
  }
  if (asked > 0) {
    print_stderr("🍎 Asked " + std::to_string(asked) + " app(s) to quit gracefully...");
  }
  print_stderr("🔄 Sending graceful quit (SIGTERM) to " + std::to_string(targets.size()) +
               " app(s)...");
  for (const ProcessHandle& target : targets) target.send_signal(SIGTERM);
}

void wait_for_exit(const SweepTargets& targets, std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  while (true) {
    bool any_left = false;
    for (const ProcessHandle& target : targets) {
      if (target.exists()) {
        any_left = true;
        break;
      }
    }
    if (!any_left) return;
    if (SteadyClock::now() >= deadline) return;
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
}

std::size_t force_kill_remaining(const SweepTargets& targets) {
  std::size_t count = 0;
  for (const ProcessHandle& target : targets) {
    if (!target.exists()) continue;
    print_stderr("   🔪 Force killing PID " + std::to_string(target.pid()));
    ++count;
    target.send_signal(SIGKILL);
  }
  return count;
}

std::size_t count_survivors(const SweepTargets& targets) {
  std::size_t survivors = 0;
  for (const ProcessHandle& target : targets) {
    if (target.is_running()) ++survivors;
  }
  return survivors;
}

std::string nsstring_to_string(const std::optional<std::string>& value) {
  if (!value) return std::string();
  std::string_view bytes(*value);
  if (std::size_t nul = bytes.find('\0'); nul != std::string_view::npos) {
    bytes = bytes.substr(0, nul);
  }
  return utf8_lossy(bytes);
}

}  // namespace vantrel
