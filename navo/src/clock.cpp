#include "navo/clock.hpp"

#include <chrono>

namespace navo {

double local_clock() noexcept {
  // steady_clock is CLOCK_MONOTONIC here: one origin for every process on the machine, which
  // is what makes time_correction() come out near zero between local processes.
  using seconds = std::chrono::duration<double>;
  return std::chrono::duration_cast<seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace navo
