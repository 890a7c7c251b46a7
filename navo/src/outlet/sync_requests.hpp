#pragma once

// The sync requests an outlet has not yet seen confirmed. An inlet asks for its sync marker
// over the service socket as soon as it connects, usually before its subscription reached
// the data socket, so the marker sent in answer reaches every consumer but the asker. The
// outlet keeps each token for a short while and sends its marker again the moment it accepts
// a subscription: the asker syncs at the pace of the connection, not of its retries. A token
// leaves once the inlet's notice names it, or when it is older than an inlet's retry.
// A marker reaches only subscribed connections, whenever it is sent, so sending one again
// proves nothing to anyone it would not have reached. Internal to the library.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "steady_time.hpp"

namespace navo::detail {

class sync_requests {
 public:
  // A token is answered again for this long after it was asked for; an inlet that got no
  // marker by then asks again (every 0.25 s).
  static constexpr std::chrono::seconds keep_for{1};
  // At most this many are kept; the oldest go first. Many inlets opening at once fall back
  // to their retries.
  static constexpr std::size_t max_kept = 64;

  void asked(std::uint64_t token, steady_time now) {
    answered(token);
    if (asked_.size() >= max_kept) asked_.erase(asked_.begin());
    asked_.push_back({token, now});
  }

  void answered(std::uint64_t token) {
    asked_.erase(std::remove_if(asked_.begin(), asked_.end(),
                                [&](const entry& e) { return e.token == token; }),
                 asked_.end());
  }

  // Returns the tokens still waiting at `now`, oldest first, forgetting the expired ones.
  std::vector<std::uint64_t> waiting(steady_time now) {
    asked_.erase(std::remove_if(asked_.begin(), asked_.end(),
                                [&](const entry& e) { return now - e.asked_at > keep_for; }),
                 asked_.end());
    std::vector<std::uint64_t> tokens;
    tokens.reserve(asked_.size());
    for (const entry& e : asked_) tokens.push_back(e.token);
    return tokens;
  }

  bool empty() const noexcept { return asked_.empty(); }

 private:
  struct entry {
    std::uint64_t token;
    steady_time asked_at;
  };
  std::vector<entry> asked_;
};

}  // namespace navo::detail
