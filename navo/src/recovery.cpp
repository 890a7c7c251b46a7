/*
 * Settles which outlet may continue a stream whose outlet went away. A watch thread searches for
 * outlets of the same identity and dates each uid at its first sighting; the search object keeps
 * what is known of the followed outlet and passes both to a free function that weighs the outlets
 * found. The thread starts at follow(), so sightings gather while the followed outlet still lives.
 * Only the watch's map and stop flag are under the mutex.
 */
#include "recovery.hpp"

#include <chrono>

#include "find_streams_impl.hpp"
#include "navo/clock.hpp"
#include "stream_info_impl.hpp"
#include "transport.hpp"

namespace navo::detail {

namespace {

// How often the watch asks, and how long each question waits for answers.
constexpr double watch_interval = 2.0;
constexpr double watch_query_time = 0.2;

}  // namespace

successor_choice choose_successor(const std::vector<stream_info>& found,
                                  const followed_outlet& followed,
                                  const std::map<std::string, double>& first_seen,
                                  const std::string& this_host) {
  successor_choice choice;
  // A pass of its own, so the followed uid wins even when another candidate is listed before it.
  for (const stream_info& s : found) {
    if (s.uid() == followed.uid) {
      choice.verdict = successor_verdict::take;
      choice.qualified = {s};
      return choice;
    }
  }
  for (const stream_info& s : found) {
    const auto seen = first_seen.find(s.uid());
    // With last_heard 12.0, a uid first seen at 10.0 is passed over and one seen at 12.5 stays; a
    // uid never sighted passes this test.
    if (seen != first_seen.end() && seen->second < followed.last_heard) continue;
    if (s.hostname() == this_host && s.created_at() < followed.last_heard) continue;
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
    : enabled_(enabled), watch_(identity), followed_{identity.uid(), 0.0} {}

void successor_search::follow(const std::string& uid) {
  followed_.uid = uid;
  if (enabled_) watch_.start();
}

void successor_search::lost(double last_heard) noexcept {
  followed_.last_heard = last_heard;
  searching_ = enabled_;
}

bool successor_search::look_while_silent(double now, double last_heard,
                                         double interval) noexcept {
  // next_look_ starts at 0.0, so the first look is due at once; with now 100 and interval 5 the
  // next is due at 105.
  if (!enabled_ || now < next_look_) return false;
  next_look_ = now + interval;
  followed_.last_heard = last_heard;
  return true;
}

successor_choice successor_search::choose(const std::vector<stream_info>& found) const {
  return choose_successor(found, followed_, watch_.first_seen(), host_name());
}

sibling_watch::sibling_watch(stream_info identity) : identity_(std::move(identity)) {}

sibling_watch::~sibling_watch() {
  {
    // Set under the mutex, so run() cannot test the flag, miss the notification and sleep out its
    // interval.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void sibling_watch::start() {
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

std::map<std::string, double> sibling_watch::first_seen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return first_seen_;
}

void sibling_watch::saw(const std::vector<stream_info>& found, double when) {
  std::lock_guard<std::mutex> lock(mutex_);
  // emplace leaves an existing entry alone: a uid seen at 10.0 and again at 12.0 keeps 10.0.
  for (const stream_info& s : found) first_seen_.emplace(s.uid(), when);
}

bool sibling_watch::same_identity(const stream_info& a, const stream_info& b) {
  return a.name() == b.name() && a.type() == b.type() && a.source_id() == b.source_id() &&
         a.channel_count() == b.channel_count() && a.channel_format() == b.channel_format();
}

void sibling_watch::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    // Searching unlocked keeps first_seen() from waiting on the network, and saw() takes this same
    // non-recursive mutex.
    lock.unlock();
    try {
      const std::vector<stream_info> found =
          find_matching("source_id", identity_.source_id(), 0, watch_query_time,
                        [this](const stream_info& s) { return same_identity(s, identity_); });
      // Dated once the answers are in: each proves its outlet existed by then.
      saw(found, local_clock());
    } catch (const std::exception& e) {
      report_background_error("inlet watch", e);
    }
    lock.lock();
    cv_.wait_for(lock, std::chrono::duration<double>(watch_interval), [this] { return stop_; });
  }
}

}  // namespace navo::detail
