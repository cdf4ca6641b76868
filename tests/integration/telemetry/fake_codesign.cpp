// Stands in for /usr/bin/codesign inside a test's mount namespace. Writes its
// arguments, one a line, to $FAKE_CODESIGN_ARGS, prints a line on standard output
// and ends as $FAKE_CODESIGN_END says: "exit:<code>" or "signal".
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (const char* args_file = std::getenv("FAKE_CODESIGN_ARGS")) {
    std::ofstream out(args_file);
    for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
  }
  std::puts("fake codesign ran");
  std::fflush(stdout);
  const char* end = std::getenv("FAKE_CODESIGN_END");
  std::string how = end != nullptr ? end : "exit:0";
  if (how == "signal") ::raise(SIGKILL);
  if (how.starts_with("exit:")) return std::stoi(how.substr(5));
  return 99;
}
