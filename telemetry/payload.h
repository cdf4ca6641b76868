#pragma once
// The capture document: `build_payload` makes it when the event is captured;
// `finalize_body` stamps it with the code-signature state and the sending time and
// writes it as compact JSON just before it is posted.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/event.h"
#include "telemetry/signature.h"

namespace vantrel {

// Unsigned 128-bit milliseconds, so no clock reading can overflow.
__extension__ typedef unsigned __int128 UnixMillis;

// None while the telemetry configuration is unset. A caller's key repeated later in
// the list keeps its first position with its last value; a caller's key equal to a
// standard key keeps the caller's position with the standard value.
std::optional<nlohmann::ordered_json> build_payload(std::string_view event,
                                                    const std::vector<EventProperty>& properties);

// Adds "signed_state" to the properties and, when the payload has "timestamp",
// "sent_at" (read now), then writes compact JSON. Never fails.
std::string finalize_body(nlohmann::ordered_json payload, SignedState state);

// Wall-clock milliseconds since the Unix epoch; 0 for a clock before the epoch.
UnixMillis unix_millis_now();

// YYYY-MM-DDTHH:MM:SS.mmmZ (UTC, proleptic Gregorian, year zero-padded to four digits).
std::string format_iso8601_millis(UnixMillis ms);

nlohmann::ordered_json json_string(std::string_view text);

}  // namespace vantrel
