#include "app/update/manual_update.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "app/update/relaunch.h"
#include "app/update/update_errors.h"
#include "app/update/update_steps.h"
#include "localisation/i18n.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/updater.h"
#include "telemetry/exception.h"
#include "telemetry/sender.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// A diagnostic command that does not answer within this is killed; the check goes on.
constexpr std::chrono::milliseconds kDiagnosticBound = 5s;
constexpr std::size_t kDiagnosticMaxOutput = 64 * 1024;

// The platform key the updater looks up in a manifest's platforms: releases are
// published for it, whatever system this build runs on.
constexpr std::string_view kPlatformKey = "darwin-x86_64";

// What this build of the shell was compiled for (set by CMake).
constexpr std::string_view kTargetOs = VANTREL_TARGET_OS;
constexpr std::string_view kTargetArch = VANTREL_TARGET_ARCH;

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

std::string title(std::string_view label_key, std::optional<std::string_view> message = {}) {
  std::string text = t(label_key);
  if (message) {
    text += " (";
    text += *message;
    text += ')';
  }
  return text;
}

// Standard output of the first of `programs` that starts, trimmed; none when none
// starts. Its status and standard error do not matter; one that does not end in
// time, or writes without end, is killed and counts as having written nothing.
std::optional<std::string> diagnostic_output(const std::vector<std::string>& programs,
                                             const std::vector<std::string>& args) {
  for (const std::string& program : programs) {
    auto child = Child::spawn(program, args);
    if (!child) continue;
    auto output = child->collect(kDiagnosticBound, kDiagnosticMaxOutput);
    if (!output) return std::string();
    return std::string(trim_unicode_whitespace(utf8_lossy(output->out)));
  }
  return std::nullopt;
}

void print_diagnostics() {
  if (auto arch = diagnostic_output({"/usr/bin/uname", "/bin/uname"}, {"-m"})) {
    print_stdout("🖥️  Runtime architecture (uname -m): " + *arch);
  }
  if (auto translated = diagnostic_output({"/usr/sbin/sysctl", "/sbin/sysctl"},
                                          {"-n", "sysctl.proc_translated"})) {
    print_stdout("🔍 Running under Rosetta: " + *translated);
  }
  print_stdout("🔍 Shell build target OS: " + std::string(kTargetOs));
  print_stdout("🔍 Shell build target architecture: " + std::string(kTargetArch));
  print_stdout("🔍 Expected platform identifier: " + std::string(kPlatformKey));
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// One line per failed install in the update error log; every failure here is dropped
// without a word.
void log_install_failure(const ShellHandle& app, const UpdaterError& error) {
  auto dir = app_log_dir(app.config().bundle_identifier);
  if (!dir) return;
  (void)create_dir_all(*dir);
  (void)append_file(*dir / "update-error.log",
                    "Update failed: " + error.text + " | Details: " + error.debug() + "\n");
}

// Installs a backed update. Returns only when the install failed; after a successful
// install the utility relaunches.
void install(const ShellHandle& app, const TrayItem& item, Updater& updater,
             const PendingUpdate& update) {
  const std::string& version = update.version;
  print_stdout("⬇️ Downloading update v" + version + "...");
  UpdaterInstallResult installed = update_download_and_install(updater, update);
  if (const auto* error = std::get_if<UpdaterError>(&installed)) {
    print_stdout("❌ Update installation failed: " + error->text);
    print_stdout("🔍 Full error details: " + error->debug());
    print_stdout("🔍 Error type: " + error->type);
    log_install_failure(app, *error);
    const std::string message = user_friendly_update_error(error->text);
    report_install_failure(*error, {});
    print_stdout("📝 User-friendly error: " + message);
    item.set_title(title("check_for_updates", message));
    return;
  }
  print_stdout("✅ Update downloaded and installed successfully!");
  print_stdout("🔄 Restarting to apply v" + version + "...");
  item.set_title(title("update_installed_restarting"));
  const std::filesystem::path bundle = std::get<std::filesystem::path>(std::move(installed));
  announce_install_and_relaunch(app, version, {},
                                [&](ShellHandle h) { relaunch_app(std::move(h), bundle); });
}

}  // namespace

std::string_view check_error_message(std::string_view error) {
  if (contains(error, "platform") || contains(error, "darwin")) {
    if (contains(error, "darwin-x86_64") || contains(error, "darwin-aarch64")) {
      return "Platform mismatch";
    }
    return "Platform not found";
  }
  // "curl" is the word the updater's HTTP errors carry.
  if (contains(error, "network") || contains(error, "fetch") || contains(error, "curl")) {
    return "Network error";
  }
  if (contains(error, "signature") || contains(error, "verify")) {
    return "Signature verification failed";
  }
  if (contains(error, "404") || contains(error, "not found")) return "Update server unavailable";
  if (contains(error, "json") || contains(error, "parse")) return "Invalid update manifest";
  return "Update check failed";
}

void run_manual_update_check(ShellHandle app, std::string version, std::atomic<bool>& running) {
  run_manual_update_check(std::move(app), std::move(version), running, resolve_update_feeds);
}

void run_manual_update_check(ShellHandle app, std::string version, std::atomic<bool>& running,
                             const FeedsResolver& resolve) {
  {
    const TrayItem item = app.tray_get_item("check_updates");
    print_diagnostics();

    const FeedsResolution resolution = resolve(app, "manual");
    print_stdout("🌐 Checking update feeds: " + join(resolution.endpoints, ", "));

    Updater updater = updater_for_resolution(app, resolution);
    UpdaterCheckResult result = updater_check(updater);

    if (const auto* error = std::get_if<UpdaterError>(&result)) {
      print_stdout("❌ Update check failed: " + error->text);
      print_stdout("🔍 Full error details: " + error->debug());
      const std::string_view message = check_error_message(error->text);
      print_stdout("📝 User-friendly error: " + std::string(message));
      item.set_title(title("check_for_updates", message));
    } else {
      const auto& update = std::get<PendingUpdate>(result);
      if (!update.available) {
        print_stdout("✅ You are on the latest version (v" + version + ")");
        item.set_title(title("check_for_updates"));
      } else if (!version_matches(resolution.signed_version, update.version)) {
        print_stdout("⚠️ v" + update.version +
                     " is not backed by a signed release record; ignored.");
        item.set_title(title("check_for_updates", user_friendly_update_error("network")));
      } else {
        print_stdout("✨ Update found: v" + update.version + " (current: v" + version + ")");
        item.set_title(title("update_available", "v" + update.version));
        install(app, item, updater, update);
      }
    }
  }
  running.exchange(false);
}

}  // namespace vantrel
