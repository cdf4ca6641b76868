// vantrel-open: opens an application bundle or an address, the way the utility
// hands both to the desktop.
//
//   vantrel-open -a BUNDLE   starts BUNDLE/Contents/MacOS/<CFBundleExecutable of
//                            BUNDLE/Contents/Info.plist> and returns at once
//   vantrel-open ADDRESS     hands ADDRESS (scheme://...) to the desktop's browser
//                            through /usr/bin/xdg-open and returns at once
//
// What it starts leads a session of its own, so it outlives this program and the
// process that called it; it inherits the standard streams and the environment, less
// VTL_RELAUNCH_SELFTEST (a desktop launch would not carry it, and a relaunched
// self-test would otherwise relaunch again and again). Exit status 0 when the
// program was started, 1 when it was not, 2 for a wrong command line. A bundle that
// cannot be started is reported on standard error; an address whose opener is missing
// is not (the tray hands addresses over and expects no word back: a desktop without
// xdg-utils simply opens nothing).
#include <string>
#include <string_view>
#include <vector>

#include "platform/bundle.h"
#include "platform/console.h"
#include "platform/process.h"
#include "platform/restart.h"

namespace {

using namespace vantrel;

constexpr const char* kBrowserOpener = "/usr/bin/xdg-open";

int usage() {
  print_stderr("usage: vantrel-open -a BUNDLE | vantrel-open ADDRESS");
  return 2;
}

enum class Failure { kReported, kQuiet };

int start(const std::string& program, const std::vector<std::string>& args, Failure failure) {
  SpawnOptions options;
  options.new_session = true;
  options.unset_env = {kRelaunchSelfTestVariable};
  auto started = spawn_inheriting(program, args, options);
  if (!started) {
    if (failure == Failure::kReported) {
      print_stderr("vantrel-open: cannot start " + program + ": " + started.error());
    }
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "-a") {
    auto exe = bundle_executable(args[1]);
    if (!exe) {
      print_stderr("vantrel-open: " + exe.error());
      return 1;
    }
    return start(exe->string(), {}, Failure::kReported);
  }
  // An address only: anything else (a path, an option) is not handed to the browser.
  if (args.size() == 1 && !args[0].starts_with("-") && args[0].find("://") != std::string::npos) {
    return start(kBrowserOpener, {args[0]}, Failure::kQuiet);
  }
  return usage();
}
