// Stands in for /usr/bin/defaults in the language-detection tests. Accepts only
// "read -g AppleLanguages" (else exit status 3), appends "run <pid>" to
// $FAKE_DEFAULTS_RUNS, then prints the file $FAKE_DEFAULTS_OUTPUT, or, when
// $FAKE_DEFAULTS_HANG is set, never answers.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  std::string args;
  for (int i = 1; i < argc; ++i) args += std::string(i > 1 ? " " : "") + argv[i];
  if (args != "read -g AppleLanguages") return 3;
  if (const char* runs = std::getenv("FAKE_DEFAULTS_RUNS")) {
    std::ofstream(runs, std::ios::app) << "run " << ::getpid() << '\n';
  }
  if (std::getenv("FAKE_DEFAULTS_HANG") != nullptr) {
    while (true) ::pause();
  }
  if (const char* output = std::getenv("FAKE_DEFAULTS_OUTPUT")) {
    std::ifstream in(output, std::ios::binary);
    std::cout << in.rdbuf();
  }
  return 0;
}
