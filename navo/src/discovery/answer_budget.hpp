#pragma once

// How many bytes a discovery responder may answer. A query is small and its answer is not, so
// a stranger who forges a query's source address could make every outlet send its answers
// there. Two token buckets bound that: one for all askers together, and one per asker's
// address for askers off this host, so a forged source draws only on its own share. Askers on
// this host (127.0.0.0/8) cannot be forged from outside and use the shared bucket alone.
// Internal to the library.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace navo::detail {

// The rates and bursts of the buckets, in answer bytes (a whole datagram each).
struct answer_limits {
  // For every asker together.
  double bytes_per_second = 256 * 1024;
  double burst_bytes = 256 * 1024;
  // For each asker's address off this host.
  double per_asker_bytes_per_second = 32 * 1024;
  double per_asker_burst_bytes = 64 * 1024;
};

class answer_budget {
 public:
  using clock = std::chrono::steady_clock;

  // Starts with every bucket full.
  explicit answer_budget(const answer_limits& limits, clock::time_point now = clock::now());

  // Returns whether an answer of that many bytes may go to address now, and takes them from
  // its buckets when it may; a refused answer takes nothing. Allocates nothing.
  bool take(std::uint32_t address, std::size_t bytes, clock::time_point now) noexcept;

 private:
  struct bucket {
    double tokens = 0.0;
    clock::time_point refilled;
  };
  // Askers' buckets by a hash of the address. Two addresses in one slot share its bucket,
  // which only ever limits them more, never less.
  static constexpr std::size_t asker_slots = 256;

  static void refill(bucket& b, double rate, double burst, clock::time_point now) noexcept;

  answer_limits limits_;
  bucket shared_;
  std::array<bucket, asker_slots> askers_;
};

}  // namespace navo::detail
