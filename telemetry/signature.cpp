/*
 * Keeps the process's code-signature state in one atomic byte that starts at a sentinel meaning
 * unset. `check_code_signature` asks the platform check and stores the outcome once. Readers map
 * the sentinel to none. The sentinel 0xFF lies outside the enumerators' values 0 to 3.
 */
#include "telemetry/signature.h"

#include <atomic>

#include "platform/command.h"
#include "platform/system_probes.h"

namespace vantrel {
namespace {

constexpr std::uint8_t kUnset = 0xFF;
std::atomic<std::uint8_t> state_cell{kUnset};

}  // namespace

std::string_view signed_state_name(SignedState state) {
  switch (state) {
    case SignedState::Signed:
      return "signed";
    case SignedState::Unsigned:
      return "unsigned";
    case SignedState::Unknown:
      return "unknown";
    case SignedState::NotApplicable:
      return "not_applicable";
  }
  // Reached only for a value that is none of the four enumerators.
  return "unknown";
}

std::optional<SignedState> signed_state() {
  std::uint8_t value = state_cell.load(std::memory_order_acquire);
  if (value == kUnset) return std::nullopt;
  return static_cast<SignedState>(value);
}

bool set_signed_state(SignedState state) {
  std::uint8_t expected = kUnset;
  // The exchange succeeds only while the cell still holds the sentinel, so of repeated or
  // concurrent calls only the first stores.
  return state_cell.compare_exchange_strong(expected, static_cast<std::uint8_t>(state),
                                            std::memory_order_acq_rel);
}

void check_code_signature() {
  SignedState state = SignedState::Unknown;
  if (Result<std::filesystem::path> exe = current_exe()) {
    Result<ExitStatus> status = code_signature_status(*exe);
    if (status) state = status->success() ? SignedState::Signed : SignedState::Unsigned;
  }
  set_signed_state(state);
}

}  // namespace vantrel
