/*
 * Meters answer bytes with token buckets that fill only when take() looks at them. An answer must
 * fit the shared bucket and, off loopback, its asker's bucket too.
 */
#include "discovery/answer_budget.hpp"

#include <algorithm>

#include "platform/udp_socket.hpp"

namespace navo::detail {

answer_budget::answer_budget(const answer_limits& limits, clock::time_point now) : limits_(limits) {
  shared_ = {limits_.burst_bytes, now};
  askers_.fill({limits_.per_asker_burst_bytes, now});
}

void answer_budget::refill(bucket& b, double rate, double burst, clock::time_point now) noexcept {
  if (now > b.refilled) {
    const double seconds = std::chrono::duration<double>(now - b.refilled).count();
    // At 32768 bytes per second, half a second adds 16384, capped at the burst.
    b.tokens = std::min(burst, b.tokens + rate * seconds);
    b.refilled = now;
  }
}

bool answer_budget::take(std::uint32_t address, std::size_t bytes, clock::time_point now) noexcept {
  const auto cost = static_cast<double>(bytes);
  refill(shared_, limits_.bytes_per_second, limits_.burst_bytes, now);
  if (shared_.tokens < cost) return false;
  if (!is_loopback(address)) {
    // Fibonacci hashing spreads neighbouring addresses (one subnet) over the slots.
    const auto slot = static_cast<std::size_t>((address * 2654435769u) >> 24) % asker_slots;
    // The shift leaves 0 to 255, so more than 256 slots would leave the extra ones unused.
    bucket& asker = askers_[slot];
    refill(asker, limits_.per_asker_bytes_per_second, limits_.per_asker_burst_bytes, now);
    if (asker.tokens < cost) return false;
    asker.tokens -= cost;
  }
  // Charged last, so a refusal by the asker's bucket leaves the shared one untouched.
  shared_.tokens -= cost;
  return true;
}

}  // namespace navo::detail
