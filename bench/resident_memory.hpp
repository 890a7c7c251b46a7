#pragma once

// What the benchmarks read of their own process.

#include <fstream>
#include <string>

namespace navo_bench {

// Returns this process's resident memory in KiB (VmRSS), or -1 where /proc does not say.
inline long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 12, '\n');
  }
  return -1;
}

}  // namespace navo_bench
