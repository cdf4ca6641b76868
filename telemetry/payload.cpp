/*
 * Builds telemetry payloads and the time texts they carry. build_payload merges the caller's
 * properties with fixed fields from the published configuration and stamps the event time.
 * finalize_body adds the signed state and a send time just before the JSON is written. Times are
 * milliseconds since the epoch from unix_millis_now, formatted as UTC ISO 8601 with milliseconds.
 */
#include "telemetry/payload.h"

#include <chrono>
#include <cstdint>

#include "platform/build_settings.h"
#include "telemetry/config.h"

namespace vantrel {
namespace {

std::string pad(std::int64_t value, int width) {
  bool negative = value < 0;
  // Negating through unsigned long long keeps the most negative value from overflowing, and the
  // sign counts toward the width. pad(7, 2) is "07", pad(-5, 4) is "-005", and pad(12345, 4) keeps
  // all five digits.
  std::string digits = std::to_string(negative ? -static_cast<unsigned long long>(value)
                                               : static_cast<unsigned long long>(value));
  int digits_width = negative ? width - 1 : width;
  if (static_cast<int>(digits.size()) < digits_width) {
    digits.insert(0, static_cast<std::size_t>(digits_width) - digits.size(), '0');
  }
  return negative ? "-" + digits : digits;
}

}  // namespace

nlohmann::ordered_json json_string(std::string_view text) {
  return nlohmann::ordered_json(std::string(text));
}

std::optional<nlohmann::ordered_json> build_payload(std::string_view event,
                                                    const std::vector<EventProperty>& properties) {
  const TelemetryConfig* config = telemetry_config();
  if (config == nullptr) return std::nullopt;

  nlohmann::ordered_json props = nlohmann::ordered_json::object();
  // Assigning to a key that is already there keeps its place and takes the new value.
  for (const EventProperty& p : properties) props[p.key] = p.value;
  // The fixed fields come after the caller's, so a caller property with one of these names is
  // overwritten.
  props["$process_person_profile"] = false;
  props["app_version"] = json_string(config->app_version);
  props["channel"] = json_string(config->channel);
  props["$os"] = json_string("Mac OS X");
  props["id_ephemeral"] = config->id_ephemeral;
  props["$lib"] = json_string("vtl-telemetry");
  props["$lib_version"] = json_string("0.1.0");

  UnixMillis ms = unix_millis_now();
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["api_key"] = json_string(settings::telemetry_key);
  payload["event"] = json_string(event);
  payload["distinct_id"] = json_string(config->distinct_id);
  payload["properties"] = std::move(props);
  // ms is 0 at or before the epoch. The payload then has no timestamp, and finalize_body adds no
  // sent_at either.
  if (ms != 0) payload["timestamp"] = json_string(format_iso8601_millis(ms));
  return payload;
}

std::string finalize_body(nlohmann::ordered_json payload, SignedState state) {
  if (payload.is_object()) {
    auto props = payload.find("properties");
    if (props != payload.end() && props->is_object()) {
      (*props)["signed_state"] = json_string(signed_state_name(state));
    }
    if (payload.contains("timestamp")) {
      payload["sent_at"] = json_string(format_iso8601_millis(unix_millis_now()));
    }
  }
  // Texts that are not valid UTF-8 are written with U+FFFD in place of the bad bytes
  // rather than failing the whole event.
  return payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

UnixMillis unix_millis_now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs);
  // Takes whole seconds times 1000, plus the millisecond part of the remainder: 12.3456789 s gives
  // 12000 + 345 = 12345.
  return static_cast<UnixMillis>(secs.count()) * 1000 +
         static_cast<UnixMillis>(nanos.count() / 1'000'000);
}

std::string format_iso8601_millis(UnixMillis ms) {
  // Whole seconds wrap into a signed 64-bit count; only absurd inputs reach that.
  auto secs = static_cast<std::int64_t>(static_cast<std::uint64_t>(ms / 1000));
  auto millis = static_cast<std::int64_t>(ms % 1000);

  std::int64_t days = secs / 86400;
  std::int64_t second_of_day = secs % 86400;
  // Division truncates toward zero, so a negative second count borrows a day. -1 s gives day -1
  // and second 86399, that is 1969-12-31T23:59:59.
  if (second_of_day < 0) {
    second_of_day += 86400;
    days -= 1;
  }

  // Days to civil date over 400-year eras, with years starting on 1 March.
  std::int64_t z = days + 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) y += 1;

  return pad(y, 4) + "-" + pad(m, 2) + "-" + pad(d, 2) + "T" + pad(second_of_day / 3600, 2) + ":" +
         pad((second_of_day % 3600) / 60, 2) + ":" + pad(second_of_day % 60, 2) + "." +
         pad(millis, 3) + "Z";
}

}  // namespace vantrel
