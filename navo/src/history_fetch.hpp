#pragma once

// An inlet's side of the history request (navo/history.hpp): when to ask, asking again when
// an answer stalls, and putting the answer's parts together. The background thread of the
// inlet owns it. Internal to the library.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "navo/common.hpp"
#include "navo/history.hpp"
#include "steady_time.hpp"
#include "wire/history_codec.hpp"
#include "wire/sample_codec.hpp"

namespace navo::detail {

// The first protocol version whose outlets keep a history.
constexpr std::int32_t history_protocol_version = 103;

class history_fetch {
 public:
  // An answer that brings nothing new for this long is asked for again, at most this often.
  static constexpr std::chrono::milliseconds stall_after{1000};
  static constexpr int max_requests = 4;

  explicit history_fetch(history ask) noexcept : ask_(ask) {}

  const history& ask() const noexcept { return ask_; }
  // A data connection opens to an outlet that speaks `version`: returns whether its history
  // is asked for, so that the live samples wait for it.
  bool begin(std::int32_t version) noexcept;
  // Returns whether an answer is still awaited (from begin() until it came or was given up).
  bool pending() const noexcept { return stage_ != stage::idle; }
  bool awaiting_marker() const noexcept { return stage_ == stage::marker; }
  // The sync marker came: the history asked for is numbered from `from` up to `until`.
  void marker_seen(std::uint64_t from, std::uint64_t until) noexcept;

  // Returns the request to send at `now`, when one is due: the first once the marker came,
  // another when the answer stalled.
  std::optional<history_request> due(steady_time now);
  // Returns true once max_requests went unanswered as a whole at `now`: the outlet gives no
  // history (the fetch is then over).
  bool gave_up(steady_time now) noexcept;
  // Returns how long until due() or gave_up() may change their answer.
  steady_clock::duration wait(steady_time now) const noexcept;

  // Takes a part of an answer at `now`; returns true when the answer is whole.
  bool take(const void* data, std::size_t size, steady_time now);
  // The whole answer's samples, in order, each message checked against the stream; messages
  // that fail the check are left out (counted in `dropped`).
  std::vector<received_sample> samples(std::uint64_t key, channel_format_t format,
                                       std::int32_t channels, std::size_t& dropped) const;
  const history_state& state() const noexcept { return state_; }
  // Ends the fetch, answered or not.
  void reset() noexcept;

 private:
  enum class stage { idle, marker, asking };

  const history ask_;
  stage stage_ = stage::idle;
  history_request request_;
  int requests_ = 0;
  // When a request went out or a new part came; nothing before the first request.
  std::optional<steady_time> last_progress_;
  std::map<std::uint16_t, std::string> parts_;
  std::optional<std::uint16_t> last_part_;
  history_state state_;
};

}  // namespace navo::detail
