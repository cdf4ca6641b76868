#pragma once
// One running instance per user: an exclusive advisory lock on "instance.lock" in
// the application data directory, held until the process ends.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

// Takes the lock and returns; or, when another instance holds it, says so, reports
// "second_instance_blocked" (waiting at most about 2 s) and ends the process with
// status 0. Without a home directory or when the file cannot be opened the start goes
// on unprotected, without a message.
void acquire_instance_lock(std::string_view bundle_identifier);

// How long the running instance has held the lock, in coarse buckets: "unknown",
// "under_10s", "under_5m", "under_1d" or "over_1d".
std::string age_bucket(std::optional<std::chrono::nanoseconds> age);

// What a blocked start learns: none when the lock was taken (the descriptor stays
// open for the life of the process); otherwise the age of the holder. Exposed so the
// decision can be tested without ending the test process.
struct LockAttempt {
  bool acquired = false;
  bool protected_start = false;  // false: no home directory or the file could not be opened
  std::optional<std::chrono::nanoseconds> holder_age;
};
LockAttempt try_instance_lock(std::string_view bundle_identifier);

}  // namespace vantrel
