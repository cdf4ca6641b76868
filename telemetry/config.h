#pragma once
// The telemetry configuration: the anonymous install id, the application's version
// and the fixed facts every event carries. Set once at start-up by `init_telemetry`
// and then read from any thread without a lock.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantrel {

struct TelemetryConfig {
  std::string distinct_id;
  std::string app_version;
  std::string_view channel = "desktop";
  // True when `distinct_id` is not stored in "telemetry-id" and lasts only for this run.
  bool id_ephemeral = false;
};

// The write-once cell: null until set, then the same complete record for the rest of
// the process.
const TelemetryConfig* telemetry_config();

// Publishes the record unless one is published already (then the offered record is
// discarded); returns whether this call published it.
bool set_telemetry_config(TelemetryConfig config);

// Start-up step: reads or creates the install id in the application data directory,
// publishes the configuration, starts the code-signature check on a thread of its own
// and installs the panic reporter on top of the current panic hook. Call once, on the
// main thread, before other threads exist. A thread that cannot be started is fatal.
void init_telemetry(std::string_view bundle_identifier, std::string_view package_version);

// The install id and whether it is ephemeral, from the id file in `data_dir` (none: no
// home directory). A missing, unreadable or malformed file is replaced by a new id
// through a temporary file and a rename; any failure there leaves the new id
// ephemeral. Nothing is printed.
struct InstallId {
  std::string id;
  bool ephemeral = false;
};
InstallId load_or_create_install_id(const std::optional<std::filesystem::path>& data_dir);

// Whether the text is 36 characters of UUID text: hexadecimal digits in either case
// with '-' at positions 8, 13, 18 and 23.
bool is_valid_install_id(std::string_view text);

// A new lower-case random version-4 UUID text. Falls back to the wall clock when the
// system's entropy source fails; never fails itself.
std::string new_telemetry_id();

// The id text of 16 bytes, with the version (4) and variant (10) bits set.
std::string telemetry_id_from_bytes(std::array<std::uint8_t, 16> bytes);

// The bytes used when there is no entropy: whole seconds since the epoch shifted left
// by 32 bits plus the nanoseconds, little-endian; all zero before the epoch.
std::array<std::uint8_t, 16> clock_id_bytes(std::chrono::system_clock::time_point now);

// Two lower-case hexadecimal digits per byte, no separators.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// The install id when the configuration is set and the id is stored in the id file;
// none otherwise.
std::optional<std::string> persistent_distinct_id();

}  // namespace vantrel
