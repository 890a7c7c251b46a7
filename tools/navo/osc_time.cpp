#include "osc_time.hpp"

#include <chrono>
#include <cmath>

#include "navo/clock.hpp"

namespace navo_cli {
namespace {

// Seconds from 1900-01-01 (NTP) to 1970-01-01 (the system clock's epoch): 70 years, 17 of
// them leap years.
constexpr std::int64_t ntp_to_unix_seconds = 2208988800LL;
constexpr double two_to_32 = 4294967296.0;

}  // namespace

std::int64_t wall_minus_local_ns() {
  const double before = navo::local_clock();
  const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  const double after = navo::local_clock();
  return wall - std::llround((before + after) * 0.5e9);
}

osc_time_tag time_tag_of(double local_seconds, std::int64_t wall_minus_local_ns) {
  // Whole nanoseconds keep the sum exact; a double of seconds since 1900 would not.
  const std::int64_t local_ns = std::llround(local_seconds * 1e9);
  const std::int64_t ntp_ns = local_ns + wall_minus_local_ns + ntp_to_unix_seconds * 1000000000LL;
  if (ntp_ns <= 0) return {0, 0};
  const std::int64_t seconds = ntp_ns / 1000000000LL;
  if (seconds > 0xFFFFFFFFLL) return {0xFFFFFFFFu, 0xFFFFFFFFu};
  const std::int64_t rest_ns = ntp_ns % 1000000000LL;
  // rest_ns is below 2^30, so rest_ns * 2^32 stays below 2^62.
  const std::int64_t fraction = (rest_ns << 32) / 1000000000LL;
  return {static_cast<std::uint32_t>(seconds), static_cast<std::uint32_t>(fraction)};
}

double local_seconds_of(osc_time_tag tag, std::int64_t wall_minus_local_ns) {
  const std::int64_t unix_seconds = static_cast<std::int64_t>(tag.seconds) - ntp_to_unix_seconds;
  const std::int64_t local_whole_ns = unix_seconds * 1000000000LL - wall_minus_local_ns;
  return static_cast<double>(local_whole_ns) / 1e9 + static_cast<double>(tag.fraction) / two_to_32;
}

}  // namespace navo_cli
