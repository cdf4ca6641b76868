/*
 * Turns wall-clock seconds into UTC hour stamps of the form YYYYMMDDHH and derives from them the
 * exclusive upper bound for issued counters.
 */
#include "feeds/issued.h"

#include <algorithm>
#include <chrono>

namespace vantrel {

std::uint64_t now_unix_secs() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::uint64_t utc_hour_stamp(std::uint64_t secs) {
  const std::uint64_t days = secs / 86'400;
  const std::uint64_t hour = (secs % 86'400) / 3'600;
  // Civil date from a day number by eras of 400 years; with unsigned days every
  // quantity stays non-negative, so plain integer division is exact.
  const std::uint64_t z = days + 719'468;
  const std::uint64_t era = z / 146'097;
  const std::uint64_t doe = z - era * 146'097;
  const std::uint64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::uint64_t year = yoe + 400 * era + (month <= 2 ? 1 : 0);
  // Example: secs 0 gives z 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, day 1, month 1 and
  // year 1970, so the stamp is 1970010100.
  return year * 1'000'000 + month * 10'000 + day * 100 + hour;
}

std::uint64_t issued_counter_bound(std::uint64_t now_secs) {
  const std::uint64_t year = utc_hour_stamp(now_secs) / 1'000'000;
  // Example: a clock in 2025 gives 2028000000, so a stamp from 2027 passes; one in 2030 gives
  // 2032000000.
  return (std::max<std::uint64_t>(year, 2026) + 2) * 1'000'000;
}

}  // namespace vantrel
