// Runs the start-up code-signature check and prints the state it stored.
#include <cstdio>
#include <string>

#include "telemetry/signature.h"

int main() {
  vantrel::check_code_signature();
  std::optional<vantrel::SignedState> state = vantrel::signed_state();
  std::printf("state: %s\n",
              state ? std::string(vantrel::signed_state_name(*state)).c_str() : "unset");
  return 0;
}
