#pragma once
// Whether the running executable passes the operating system's code-signature
// check. Checked once per process at start-up on a thread of its own; every event
// carries the outcome as "signed_state".
#include <cstdint>
#include <optional>
#include <string_view>

namespace vantrel {

enum class SignedState : std::uint8_t {
  Signed = 0,
  Unsigned = 1,
  Unknown = 2,
  // Reserved; nothing in the program produces it.
  NotApplicable = 3,
};

// "signed", "unsigned", "unknown" or "not_applicable".
std::string_view signed_state_name(SignedState state);

// The write-once state: none until the check has stored its outcome. Readers that
// cannot wait treat none as `SignedState::Unknown`.
std::optional<SignedState> signed_state();

// Stores the state unless one is stored already; returns whether this call stored it.
bool set_signed_state(SignedState state);

// Asks the system's code-signature check about the running executable
// (platform/system_probes.h) and stores the outcome: exit status 0 "signed", any
// other end "unsigned". A check that cannot run (no executable path, or no check
// program, as on Linux) stores "unknown".
void check_code_signature();

}  // namespace vantrel
