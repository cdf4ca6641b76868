#include "app/update/relaunch.h"

#include <chrono>
#include <string>
#include <utility>

#include "core/sweep.h"
#include "platform/bundle.h"
#include "platform/command.h"
#include "platform/console.h"
#include "platform/exit.h"
#include "platform/process.h"
#include "platform/restart.h"
#include "platform/signals.h"
#include "platform/text.h"

namespace vantrel {

using namespace std::chrono_literals;

void wait_for_sweeps(Clock& clock) {
  const auto deadline = clock.monotonic_now() + 60s;
  while (active_sweep_count.load(std::memory_order_seq_cst) != 0) {
    if (clock.monotonic_now() >= deadline) {
      print_stdout("⚠️ A sweep is still running after 60 s; relaunching anyway.");
      return;
    }
    clock.sleep_for(100ms);
  }
}

std::optional<std::filesystem::path> relaunch_bundle_path(const std::filesystem::path& exe) {
  return app_bundle_containing(exe);
}

std::string shell_quote_path(const std::filesystem::path& path) {
  return "'" + replace_all(path.native(), "'", "'\\''") + "'";
}

std::string relaunch_script(std::int32_t pid, const std::filesystem::path& bundle,
                            const std::filesystem::path& opener) {
  // One pass over the template, so a path that holds a placeholder's text stays as
  // it is.
  const std::pair<std::string_view, std::string> fills[] = {
      {"{pid}", std::to_string(pid)},
      {"{opener}", shell_quote_path(opener)},
      {"{bundle}", shell_quote_path(bundle)},
  };
  std::string script;
  std::string_view rest = RELAUNCH_SCRIPT;
  while (!rest.empty()) {
    bool filled = false;
    for (const auto& [name, value] : fills) {
      if (rest.starts_with(name)) {
        script += value;
        rest.remove_prefix(name.size());
        filled = true;
        break;
      }
    }
    if (!filled) {
      script += rest.front();
      rest.remove_prefix(1);
    }
  }
  return script;
}

namespace {

// Hands the restart of `bundle` to a detached script that waits for this process,
// then has `opener` start the bundle, and exits. Returns when the script cannot start.
void hand_over_relaunch(const std::filesystem::path& bundle, const std::filesystem::path& opener) {
  const std::string script = relaunch_script(current_pid(), bundle, opener);
  SpawnOptions options;
  options.new_process_group = true;
  auto started = spawn_inheriting("/bin/sh", {"-c", script}, options);
  if (started) {
    print_stdout("🔄 Relaunch handed to a detached helper; exiting.");
    exit_process(0);
  }
  print_stdout("⚠️ Couldn't spawn the relaunch helper (" + started.error() +
               "); using restart().");
}

}  // namespace

void relaunch_app(ShellHandle app) {
  wait_for_sweeps(app.clock());

  auto exe = startup_exe();
  auto opener = opener_program();
  if (exe && opener) {
    if (auto bundle = relaunch_bundle_path(*exe)) hand_over_relaunch(*bundle, *opener);
  }
  restart_app_process();
}

void relaunch_app(ShellHandle app, const std::filesystem::path& installed_bundle) {
  wait_for_sweeps(app.clock());
  // The install checked that the new bundle holds its opener; the one beside the
  // start-up path may be gone, or belong to another copy, once the bundle was moved.
  hand_over_relaunch(installed_bundle, bundle_opener_program(installed_bundle));
  // For the same reason the restart in place starts the installed bundle's executable
  // (the install checked that its Info.plist names one), never the one at the start-up
  // path; as with every restart, a failure to start it goes unreported.
  auto exe = bundle_executable(installed_bundle);
  if (!exe) exit_process(0);
  restart_app_process(*exe);
}

}  // namespace vantrel
