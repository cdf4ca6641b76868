#pragma once
// Issued counters (UTC hour stamps YYYYMMDDHH) and the clock bound above which a
// counter counts as lying in the future.
#include <cstdint>

namespace vantrel {

// Whole seconds since the Unix epoch by the wall clock; 0 before the epoch.
std::uint64_t now_unix_secs();

// year * 1'000'000 + month * 10'000 + day * 100 + hour of the UTC time `secs`
// (proleptic Gregorian calendar).
std::uint64_t utc_hour_stamp(std::uint64_t secs);

// (max(current UTC year, 2026) + 2) * 1'000'000: every counter at or above it is
// rejected. A slow clock therefore never locks out counters from the next year.
std::uint64_t issued_counter_bound(std::uint64_t now_secs);

}  // namespace vantrel
