#pragma once

// Discovery: how consumers find outlets. A small versioned UDP protocol (docs/wire-protocol.md).
// Internal to the library.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/answer_budget.hpp"
#include "discovery/protocol.hpp"
#include "discovery/settings.hpp"
#include "stream_property.hpp"

namespace navo::detail::discovery {

// Counts of what a responder saw; dropped datagrams never reach the matcher.
struct responder_counters {
  // Queries this outlet matched and answered.
  std::uint64_t queries_answered = 0;
  // Well-formed queries whose predicate this outlet does not match.
  std::uint64_t queries_unmatched = 0;
  // Truncated, oversized, malformed or foreign datagrams, and queries from outside the scope.
  std::uint64_t datagrams_dropped = 0;
  // Unicast queries this responder forwarded to the other outlets of its host.
  std::uint64_t queries_relayed = 0;
  // Matched queries left unanswered because the answer budget was spent (answer_budget.hpp).
  std::uint64_t answers_withheld = 0;
};

// Answers discovery queries for one outlet. Driven by the process's outlet loop
// (outlet/outlet_loop.hpp), which watches descriptors() for reading and calls on_readable();
// the responder has no thread of its own.
class responder {
 public:
  // Returns whether the outlet's declaration has that property value; never asked for any.
  using matcher = std::function<bool(stream_property property, std::string_view value)>;

  // advert is the payload of every answer (the declaration without its description, with the
  // outlet's ports); at most max_advert_bytes. limits bound the bytes it answers. Throws
  // navo::error when the sockets cannot be opened.
  responder(const settings& config, std::string advert, matcher matches,
            const answer_limits& limits = {});
  ~responder();
  responder(const responder&) = delete;
  responder& operator=(const responder&) = delete;

  // Returns the sockets to poll for reading.
  std::vector<int> descriptors() const;
  // Reads every pending datagram and answers the matching queries; never throws.
  void on_readable() noexcept;
  // Returns what this responder saw so far; safe to call from any thread.
  responder_counters counters() const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// Called for each well-formed answer with its advert and the sender's IPv4 address in dotted
// text. Returns true when the answer was new to the caller (it counts toward `minimum`).
using answer_handler = std::function<bool(const std::string& advert, const std::string& address)>;

// Asks every outlet in scope for streams whose property equals value (any asks for all),
// repeating the query while it waits. Returns once `minimum` answers were new (minimum > 0)
// or the timeout passed. Throws std::invalid_argument for a value longer than
// max_value_bytes or holding a NUL byte, navo::error when no socket can be opened.
void query(const settings& config, stream_property property, const std::string& value, int minimum,
           std::chrono::nanoseconds timeout, const answer_handler& on_answer);

}  // namespace navo::detail::discovery
