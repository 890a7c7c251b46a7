#pragma once

// What an outlet keeps of the messages it sent, for consumers that connect later and ask
// (navo/history.hpp; docs/wire-protocol.md, "History"). Internal to the library.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "discovery/answer_budget.hpp"
#include "navo/history.hpp"
#include "ring.hpp"
#include "steady_time.hpp"
#include "wire/history_codec.hpp"

namespace navo::detail {

// The bounds an outlet keeps its history to, settings filled in.
struct history_bounds {
  double seconds = 10.0;
  std::uint64_t bytes = std::uint64_t{16} << 20;

  bool keeps_anything() const noexcept { return seconds > 0.0 && bytes > 0; }
  // Returns the bounds `keep` asks for, the unset ones from the process's settings.
  // Throws std::invalid_argument for a negative or non-finite bound, config_error for a bad
  // setting.
  static history_bounds of(const history_limit& keep);
};

// Keeps the samples messages an outlet sent within the last `seconds` (by when they were
// sent), as long as they add up to at most `bytes`; the oldest go first, whole. A request is
// small and its answer can be megabytes, so answers draw on a budget: all askers together
// may have 8 whole histories at once and one a second, each asker off this host 2 at once and
// one every 4 seconds; beyond that a request goes unanswered (the consumer asks again, then
// goes on without). Not thread-safe: the outlet guards it with the lock of its data socket.
class sample_history {
 public:
  explicit sample_history(const history_bounds& bounds);

  bool enabled() const noexcept { return bounds_.keeps_anything(); }
  // Keeps a samples message that was sent at `now`: its samples are numbered from first_seq,
  // `count` of them, the latest stamp among them newest_stamp (a time stamp as sent).
  void keep(std::string message, std::uint64_t first_seq, std::size_t count, double newest_stamp,
            steady_time now);
  // Returns the memory of the latest message let go, emptied, for the next message to be
  // built in; an empty string when none was let go since the last call.
  std::string take_spare() noexcept;
  // Returns the answer to `request` from the IPv4 address `asker` (a local socket's asker:
  // 127.0.0.1) at `now` (and `clock_now` for the budget), when the outlet's
  // next sample is next_seq: the kept messages that hold samples numbered in
  // [from_seq, until_seq) and, for mode since, a stamp at or after `since`. Returns no part
  // at all when the budget does not allow the answer.
  std::vector<std::string> answer(const history_request& request, std::uint64_t next_seq,
                                  steady_time now, std::uint32_t asker,
                                  answer_budget::clock::time_point clock_now);

  std::size_t messages() const noexcept { return kept_.size(); }
  std::uint64_t bytes() const noexcept { return bytes_; }

 private:
  struct entry {
    std::string message;
    std::uint64_t first_seq;
    std::size_t count;
    double newest_stamp;
    steady_time sent_at;
  };
  // What is left of a message let go: enough to tell a consumer asking from a time how many
  // samples of that time on it can no longer have.
  struct dropped {
    std::uint64_t first_seq;
    double newest_stamp;
  };
  // How many let-go messages are remembered; a time before the oldest counts from 0.
  static constexpr std::size_t max_dropped = 65536;
  // Lets go of what the bounds no longer hold at `now`.
  void trim(steady_time now);
  void drop_oldest();

  const history_bounds bounds_;
  const steady_clock::duration keep_for_;  // bounds_.seconds
  answer_budget budget_;
  ring<entry> kept_;
  std::uint64_t bytes_ = 0;
  ring<dropped> dropped_;
  std::string spare_;  // the latest message let go
};

}  // namespace navo::detail
