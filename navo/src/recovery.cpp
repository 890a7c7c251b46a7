#include "recovery.hpp"

#include <chrono>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <set>
#include <tuple>

#include "find_streams_impl.hpp"
#include "per_process.hpp"
#include "stream_info_impl.hpp"
#include "transport.hpp"

namespace navo::detail {

namespace {

// How often the watch asks, and how long each question waits for answers.
constexpr std::chrono::seconds watch_interval(2);
constexpr std::chrono::milliseconds watch_query_time(200);

// What sibling_watch::same_identity compares, as one ordered key: an answer is matched
// against every followed identity at once.
using identity_key = std::tuple<std::string, std::string, std::string, std::int32_t, int>;

identity_key key_of(const stream_info& s) {
  return {s.name(), s.type(), s.source_id(), s.channel_count(),
          static_cast<int>(s.channel_format())};
}

}  // namespace

successor_choice choose_successor(const std::vector<stream_info>& found,
                                  const followed_outlet& followed,
                                  const std::map<std::string, steady_time>& first_seen,
                                  const std::string& this_host) {
  successor_choice choice;
  for (const stream_info& s : found) {
    if (s.uid() == followed.uid) {
      choice.verdict = successor_verdict::take;
      choice.qualified = {s};
      return choice;
    }
  }
  for (const stream_info& s : found) {
    const auto seen = first_seen.find(s.uid());
    if (seen != first_seen.end() && seen->second < followed.last_heard) continue;
    if (s.hostname() == this_host && s.created_at() < local_seconds(followed.last_heard)) {
      continue;
    }
    choice.qualified.push_back(s);
  }
  if (choice.qualified.size() == 1) {
    choice.verdict = successor_verdict::take;
  } else if (choice.qualified.size() > 1) {
    choice.verdict = successor_verdict::ambiguous;
  }
  return choice;
}

std::string describe_candidates(const std::vector<stream_info>& candidates) {
  std::string text;
  for (const stream_info& s : candidates) {
    if (!text.empty()) text += ", ";
    text += "uid " + s.uid() + " on host " + s.hostname();
  }
  return text;
}

successor_search::successor_search(const stream_info& identity, bool enabled)
    : enabled_(enabled), watch_(identity), followed_{identity.uid(), steady_time{}} {}

void successor_search::follow(const std::string& uid) {
  followed_.uid = uid;
  if (enabled_) watch_.start();
}

void successor_search::lost(steady_time last_heard) noexcept {
  followed_.last_heard = last_heard;
  searching_ = enabled_;
}

bool successor_search::look_while_silent(steady_time now, steady_time last_heard,
                                         steady_clock::duration interval) noexcept {
  if (!enabled_ || (next_look_ && now < *next_look_)) return false;
  next_look_ = now + interval;
  followed_.last_heard = last_heard;
  return true;
}

successor_choice successor_search::choose(const std::vector<stream_info>& found) const {
  return choose_successor(found, followed_, watch_.first_seen(), host_name());
}

namespace {

// The one watch of a process. Each round asks for the identities its inlets follow: by source
// id while few are followed, otherwise one question for every stream, whose answers are read
// once for all of them. A question costs every responder in scope a wake-up, so a question
// per inlet would make the cost of N inlets beside N outlets grow as N squared.
class process_watch {
 public:
  process_watch() = default;  // made once, by per_process()
  static process_watch& instance() { return per_process<process_watch>(); }

  std::uint64_t join(const stream_info& identity) {
    std::lock_guard<std::mutex> life(locks_.life);
    std::lock_guard<std::mutex> lock(locks_.state);
    const std::uint64_t ticket = next_ticket_++;
    watched_.emplace(ticket, identity);
    ++followed_[key_of(identity)];
    thread_.start_locked([this] { run(); });
    return ticket;
  }

  void leave(std::uint64_t ticket) {
    std::lock_guard<std::mutex> life(locks_.life);
    std::unique_lock<std::mutex> lock(locks_.state);
    if (const auto it = watched_.find(ticket); it != watched_.end()) {
      const auto followed = followed_.find(key_of(it->second));
      if (--followed->second == 0) followed_.erase(followed);
      watched_.erase(it);
    }
    forget_unwatched();
    if (watched_.empty()) thread_.stop(lock);
  }

  std::map<std::string, steady_time> first_seen(const stream_info& identity) const {
    std::lock_guard<std::mutex> lock(locks_.state);
    std::map<std::string, steady_time> seen;
    for (const auto& [uid, s] : sightings_) {
      if (sibling_watch::same_identity(s.info, identity)) seen.emplace(uid, s.first_seen);
    }
    return seen;
  }

 private:
  friend process_watch& per_process<process_watch>();  // calls the fork handlers below

  struct sighting {
    stream_info info;
    steady_time first_seen;
  };

  // Up to this many source ids are asked for one by one, each question waiting its answers.
  static constexpr std::size_t max_targeted_questions = 4;

  void before_fork() { locks_.before_fork(); }
  void after_fork() { locks_.after_fork(); }
  void in_child() {
    // The parent's thread and the parent's inlets are not this process's.
    thread_.in_child();
    watched_.clear();
    followed_.clear();
    sightings_.clear();
    after_fork();
  }

  bool watched(const stream_info& s) const { return followed_.count(key_of(s)) > 0; }

  // Drops the sightings no inlet follows any more, so the watch holds what its inlets need.
  void forget_unwatched() {
    for (auto it = sightings_.begin(); it != sightings_.end();) {
      it = watched(it->second.info) ? std::next(it) : sightings_.erase(it);
    }
  }

  // Returns the source ids to ask for this round; an empty one asks for every stream.
  std::vector<std::string> questions() const {
    std::set<std::string> sources;
    for (const auto& [ticket, identity] : watched_) sources.insert(identity.source_id());
    if (sources.size() > max_targeted_questions) return {std::string()};
    return {sources.begin(), sources.end()};
  }

  void run() {
    std::unique_lock<std::mutex> lock(locks_.state);
    while (!thread_.stopping()) {
      const std::vector<std::string> round = questions();
      lock.unlock();
      for (const std::string& source_id : round) ask(source_id);
      lock.lock();
      thread_.condition().wait_for(lock, watch_interval, [this] { return thread_.stopping(); });
    }
  }

  void ask(const std::string& source_id) {
    try {
      const std::vector<stream_info> found =
          find_matching(source_id.empty() ? stream_property::any : stream_property::source_id,
                        source_id, 0, watch_query_time, [this](const stream_info& s) {
                          std::lock_guard<std::mutex> lock(locks_.state);
                          return watched(s);
                        });
      // Dated once the answers are in: each proves its outlet existed by then.
      const steady_time when = steady_clock::now();
      std::lock_guard<std::mutex> lock(locks_.state);
      for (const stream_info& s : found) sightings_.emplace(s.uid(), sighting{s, when});
    } catch (const std::exception& e) {
      report_background_error("inlet watch", e);
    }
  }

  mutable process_locks locks_;  // life: the thread's start and stop; state: the rest
  users_thread thread_;          // while any inlet watches
  std::map<std::uint64_t, stream_info> watched_;  // by ticket
  std::map<identity_key, std::size_t> followed_;  // how many of watched_ have each identity
  std::map<std::string, sighting> sightings_;     // by uid
  std::uint64_t next_ticket_ = 1;
};

}  // namespace

sibling_watch::sibling_watch(stream_info identity) : identity_(std::move(identity)) {}

sibling_watch::~sibling_watch() {
  if (ticket_ != 0) process_watch::instance().leave(ticket_);
}

void sibling_watch::start() {
  if (ticket_ == 0) ticket_ = process_watch::instance().join(identity_);
}

std::map<std::string, steady_time> sibling_watch::first_seen() const {
  return process_watch::instance().first_seen(identity_);
}

bool sibling_watch::same_identity(const stream_info& a, const stream_info& b) {
  return key_of(a) == key_of(b);
}

}  // namespace navo::detail
