#pragma once

// Which outlet an inlet may follow once the outlet it followed went away. Internal.
//
// An outlet with the same identity (source id, name, type, channels, format) continues the
// stream only when it appeared after the followed outlet was last heard from: one that was
// already there while the old one lived is another producer, and taking it would splice its
// data into this stream. Where several outlets qualify, none is taken.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "navo/stream_info.hpp"
#include "steady_time.hpp"

namespace navo::detail {

// What an inlet knows about the outlet it followed.
struct followed_outlet {
  std::string uid;
  // When the inlet last heard from it.
  steady_time last_heard{};
};

enum class successor_verdict {
  take,       // `chosen` continues the stream
  wait,       // nothing qualifies (yet)
  ambiguous,  // several qualify: `qualified` lists them, none is taken
};

struct successor_choice {
  successor_verdict verdict = successor_verdict::wait;
  std::vector<stream_info> qualified;  // the one taken, or every candidate when ambiguous
};

// Returns which of `found` (all with the stream's identity) continues the followed stream.
// The followed outlet itself, back after a silence, is always taken. Any other outlet
// qualifies unless it is known to have existed before followed.last_heard: `first_seen`
// holds when each uid was first sighted, and an outlet declared on `this_host` is dated by its
// created_at, which is local_clock() seconds of the same clock.
successor_choice choose_successor(const std::vector<stream_info>& found,
                                  const followed_outlet& followed,
                                  const std::map<std::string, steady_time>& first_seen,
                                  const std::string& this_host);

// Returns "uid U on host H, uid V on host I": the candidates named in a message.
std::string describe_candidates(const std::vector<stream_info>& candidates);

// Looks now and then for outlets of the same identity while the inlet follows one, and
// remembers when each was first seen, so that one sighted from another host while the
// followed outlet still lived is never taken for its successor. A sibling_watch is an
// inlet's place in the one watch its process keeps for every inlet (recovery.cpp): one
// thread, one round of questions per interval however many inlets follow streams, each
// answer read once. The watch's thread runs while any inlet has started its watch.
class sibling_watch {
 public:
  explicit sibling_watch(stream_info identity);
  ~sibling_watch();
  sibling_watch(const sibling_watch&) = delete;
  sibling_watch& operator=(const sibling_watch&) = delete;

  // Joins the process's watch; once is enough.
  void start();
  // Returns when each uid of this identity was first seen.
  std::map<std::string, steady_time> first_seen() const;

  // Returns whether s has the identity of the watched stream.
  static bool same_identity(const stream_info& a, const stream_info& b);

 private:
  const stream_info identity_;
  std::uint64_t ticket_ = 0;  // this inlet's place in the process's watch; 0 before start()
};

// An inlet's side of the recovery rule, in its background thread: the outlet it follows,
// when that one was last heard from, and once it went away, the search for its successor.
class successor_search {
 public:
  // `identity` is the stream's declaration; a search that is not `enabled` never begins.
  successor_search(const stream_info& identity, bool enabled);

  bool enabled() const noexcept { return enabled_; }
  // Returns whether the followed outlet went away and no successor was taken yet.
  bool searching() const noexcept { return searching_; }
  // The inlet connects to the outlet `uid` and follows it from now on.
  void follow(const std::string& uid);
  // The followed outlet went away, last heard from at `last_heard`: the search begins.
  void lost(steady_time last_heard) noexcept;
  // While the followed outlet is silent (maybe gone, maybe cut off), returns whether to look
  // now for an outlet that took its place: at most once per `interval`.
  bool look_while_silent(steady_time now, steady_time last_heard,
                         steady_clock::duration interval) noexcept;
  // Returns which of `found` continues the stream, by the rule of choose_successor.
  successor_choice choose(const std::vector<stream_info>& found) const;
  // A successor was taken: the search is over.
  void took_successor() noexcept { searching_ = false; }

 private:
  const bool enabled_;
  sibling_watch watch_;
  followed_outlet followed_;
  bool searching_ = false;
  // When a silent outlet's successor is looked for again; nothing: at once.
  std::optional<steady_time> next_look_;
};

}  // namespace navo::detail
