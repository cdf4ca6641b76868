/*
 * Loads or creates the anonymous install id and publishes the telemetry configuration once.
 * init_telemetry reads the id file in the app data directory, or makes a new version-4 UUID text
 * from getentropy, falling back to the clock. It stores the record in a never-freed atomic pointer
 * and only then starts the code-signature check and the panic reporter, which read it. The acquire
 * load pairs with the acq_rel exchange, so a reader that sees the pointer sees the whole record.
 */
#include "telemetry/config.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>

#include "platform/fs.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "telemetry/panic_report.h"
#include "telemetry/signature.h"

namespace vantrel {
namespace {

// Published once and never freed: readers on any thread may hold the pointer until
// the process ends.
std::atomic<const TelemetryConfig*> config_cell{nullptr};

// Uses 128 bits so that the seconds shifted left by 32, plus the nanoseconds, cannot overflow for
// any seconds count.
__extension__ typedef unsigned __int128 Uint128;

constexpr std::string_view kIdFileName = "telemetry-id";

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

const TelemetryConfig* telemetry_config() { return config_cell.load(std::memory_order_acquire); }

bool set_telemetry_config(TelemetryConfig config) {
  auto offered = std::make_unique<const TelemetryConfig>(std::move(config));
  const TelemetryConfig* expected = nullptr;
  // Only the first call swaps null for its pointer. A later call finds a non-null value and fails,
  // and the unique_ptr frees the offered record on return.
  if (config_cell.compare_exchange_strong(expected, offered.get(), std::memory_order_acq_rel)) {
    (void)offered.release();
    return true;
  }
  return false;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::array<std::uint8_t, 16> clock_id_bytes(std::chrono::system_clock::time_point now) {
  std::array<std::uint8_t, 16> bytes{};
  auto since_epoch = now.time_since_epoch();
  // Before the epoch the bytes stay all zero, so a negative count is never cast into the unsigned
  // 128-bit value.
  if (since_epoch.count() < 0) return bytes;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs);
  // Worked: 1 s and 5 ns after the epoch gives 2^32 + 5, so bytes[0] is 5, bytes[4] is 1 and every
  // other byte is zero.
  Uint128 value = (static_cast<Uint128>(secs.count()) << 32) + static_cast<Uint128>(nanos.count());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  return bytes;
}

std::string new_telemetry_id() {
  std::array<std::uint8_t, 16> bytes{};
  if (::getentropy(bytes.data(), bytes.size()) != 0) {
    bytes = clock_id_bytes(std::chrono::system_clock::now());
  }
  return telemetry_id_from_bytes(bytes);
}

std::string telemetry_id_from_bytes(std::array<std::uint8_t, 16> bytes) {
  // The high nibble of byte 6 becomes 4 and the top two bits of byte 8 become 10, so 0xff becomes
  // 0x4f and 0xbf. The 4-2-2-2-6 byte groups give the 8-4-4-4-12 digit layout, 36 characters in
  // all.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  std::span<const std::uint8_t> all(bytes);
  return hex_lower(all.subspan(0, 4)) + "-" + hex_lower(all.subspan(4, 2)) + "-" +
         hex_lower(all.subspan(6, 2)) + "-" + hex_lower(all.subspan(8, 2)) + "-" +
         hex_lower(all.subspan(10, 6));
}

bool is_valid_install_id(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_position ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  }
  return true;
}

InstallId load_or_create_install_id(const std::optional<std::filesystem::path>& data_dir) {
  if (!data_dir) return InstallId{new_telemetry_id(), true};
  const std::filesystem::path file = *data_dir / kIdFileName;
  if (Result<std::string> stored = read_text_file(file)) {
    // Trimming lets a file that ends in a line feed still count as valid. If the trimmed text is
    // not UUID text, the code falls through to a new id, which is written in place of the file.
    std::string_view trimmed = trim_unicode_whitespace(*stored);
    // The id is used as stored, case included; the file is left as it is.
    if (is_valid_install_id(trimmed)) return InstallId{std::string(trimmed), false};
  }
  InstallId fresh{new_telemetry_id(), true};
  if (!create_dir_all(*data_dir)) return fresh;
  if (!write_file_atomic(file, fresh.id)) return fresh;
  fresh.ephemeral = false;
  return fresh;
}

std::optional<std::string> persistent_distinct_id() {
  const TelemetryConfig* config = telemetry_config();
  if (config == nullptr || config->id_ephemeral) return std::nullopt;
  return config->distinct_id;
}

void init_telemetry(std::string_view bundle_identifier, std::string_view package_version) {
  InstallId install = load_or_create_install_id(app_data_dir(bundle_identifier));
  set_telemetry_config(TelemetryConfig{std::move(install.id), std::string(package_version),
                                       "desktop", install.ephemeral});
  spawn_thread([] { check_code_signature(); });
  install_panic_reporter();
}

}  // namespace vantrel
