// A program that starts telemetry the way start-up does and then panics, for the
// panic-report tests:
//   telemetry_panic_child <home> <endpoint> <ca-file> <records-file> main|named|unnamed
// The hook that telemetry finds installed (and so calls last) prints how many requests
// the capture server had recorded by then, and then the standard panic message.
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/http_testing.h"
#include "platform/thread.h"
#include "telemetry/config.h"
#include "tests/support/telemetry_testing.h"

namespace {

std::size_t count_lines(const std::string& file) {
  std::ifstream in(file);
  std::size_t n = 0;
  std::string line;
  while (std::getline(in, line)) ++n;
  return n;
}

[[noreturn]] void panic_here() { vantrel::panic("cannot open /home/alice/notes"); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  const std::string records = argv[4];
  const std::string mode = argv[5];
  ::setenv("HOME", argv[1], 1);
  vantrel::http_testing::set_fetch_program(VANTREL_FETCH_EXE);

  vantrel::set_panic_hook([records](const vantrel::PanicInfo& info) {
    vantrel::print_stderr("recorded before the standard message: " +
                          std::to_string(count_lines(records)));
    vantrel::default_panic_hook(info);
  });
  vantrel::init_telemetry("com.vantrel.app", "0.4.19");
  // Kept for the rest of the process: the panic ends it.
  static vantrel::telemetry_testing::ScopedCaptureTarget target(
      vantrel::CaptureTarget{argv[2], std::string(argv[3])});

  if (mode == "main") panic_here();
  std::optional<std::string> name;
  if (mode == "named") name = "sweep-worker";
  vantrel::spawn_thread([] { panic_here(); }, name);
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 3;
}
