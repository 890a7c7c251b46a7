#pragma once

// History for late consumers: an outlet keeps the samples it pushed most recently, and an
// inlet may ask for them when it connects, so a consumer that finds a stream late still
// receives it from its start (within what the outlet keeps).

#include <cstdint>
#include <optional>

namespace navo {

// How much of its recent past an outlet keeps: the samples pushed within the last `seconds`
// (by the outlet's clock when they were pushed), as long as they take at most `bytes` on the
// wire; the oldest go first. Either bound at 0 keeps nothing. An unset bound takes the
// process's setting (NAVO_HISTORY_SECONDS, NAVO_HISTORY_BYTES; docs/settings.md), whose
// defaults are 10 seconds and 16 MiB.
struct history_limit {
  std::optional<double> seconds;
  std::optional<std::int64_t> bytes;
};

// What an inlet asks its outlet for from before it connected. The history and the live
// samples then arrive as one stream, in order, without a repeat or a gap; what the outlet no
// longer kept counts as lost, and as missed before the first sample
// (stream_inlet::missed_before_first()). An inlet that asks nothing (the default) receives
// the samples pushed from the moment it connected, as always.
class history {
 public:
  // Asks for nothing from before the connection.
  static history none() noexcept { return history(mode::none, 0.0); }
  // Asks for everything the outlet still keeps: a recorder's choice.
  static history all() noexcept { return history(mode::all, 0.0); }
  // Asks for the kept samples stamped at `timestamp` or later (the outlet's clock, as the
  // stamps pull_sample returns).
  static history since(double timestamp) noexcept { return history(mode::since, timestamp); }

  enum class mode : std::uint8_t { none, all, since };
  mode what() const noexcept { return what_; }
  // The earliest stamp asked for (mode::since only).
  double from() const noexcept { return from_; }

 private:
  history(mode what, double from) noexcept : what_(what), from_(from) {}
  mode what_;
  double from_;
};

}  // namespace navo
