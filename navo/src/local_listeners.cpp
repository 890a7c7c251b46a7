#include "local_listeners.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>

#include "platform/descriptors.hpp"

namespace navo::detail {

namespace {

// How often the outlets' sockets are looked at, to be hidden or shown.
constexpr std::chrono::milliseconds check_interval(2);

// A look at the spare descriptors reads the size of the descriptor table, and where that
// leaves the room in doubt lists /proc/self/fd, which costs in proportion to the descriptors
// open; one look serves every outlet and inlet of the process for as long as
// consumers connecting at the fastest rate assumed here could not have taken the room left
// above local_room_to_keep: 2 ms while the room is short, up to half a second while it is
// ample. (Each outlet looking for itself every 2 ms once cost 256 outlets nine cores.)
constexpr double fastest_descriptors_per_second = 20000.0;
constexpr std::chrono::nanoseconds shortest_hold = std::chrono::milliseconds(2);
constexpr std::chrono::nanoseconds longest_hold = std::chrono::milliseconds(500);

struct shared_look {
  std::atomic<std::int64_t> stale_at{0};  // steady clock, in nanoseconds
  std::atomic<bool> limited{false};       // whether the last look found a limit
  std::atomic<std::size_t> spare{0};      // what it found spare under that limit
};

shared_look& last_look() {
  static shared_look look;
  return look;
}

std::optional<std::size_t> spare_descriptors() noexcept {
  shared_look& look = last_look();
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  std::int64_t stale = look.stale_at.load();
  // One caller takes the look; the others keep the last one meanwhile. Nothing is held, so a
  // child forked in the middle of a look looks again itself.
  if (now < stale || !look.stale_at.compare_exchange_strong(stale, now + shortest_hold.count())) {
    if (!look.limited.load()) return std::nullopt;
    return look.spare.load();
  }
  // Beyond this much room the look is held as long as it may be, so a lower bound will do.
  constexpr auto enough =
      local_room_to_keep +
      static_cast<std::size_t>(fastest_descriptors_per_second *
                               std::chrono::duration<double>(longest_hold).count());
  const std::optional<std::size_t> spare = descriptors_free(enough);
  std::chrono::nanoseconds hold = longest_hold;
  if (spare) {
    const double ample = static_cast<double>(*spare) - static_cast<double>(local_room_to_keep);
    hold = std::clamp(std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::duration<double>(ample / fastest_descriptors_per_second)),
                      shortest_hold, longest_hold);
  }
  look.spare.store(spare.value_or(0));
  look.limited.store(spare.has_value());
  look.stale_at.store(now + hold.count());
  return spare;
}

}  // namespace

bool room_for_local_connections(std::size_t room) noexcept {
  const auto spare = spare_descriptors();
  return !spare || *spare >= room;
}

std::optional<bool> local_headroom::verdict(bool some_shown, bool some_hidden) noexcept {
  if (!some_shown && !some_hidden) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  if (checked_at_ && now - *checked_at_ < check_interval) return std::nullopt;
  checked_at_ = now;
  if (some_shown && !room_for_local_connections(local_room_to_keep)) return false;
  if (some_hidden && room_for_local_connections(local_room_to_offer)) return true;
  return std::nullopt;
}

void local_listeners::show(bool shown) noexcept {
  if (!dir_.empty() && hidden_ == shown) rename_all(!shown);
}

void local_listeners::rename_all(bool hide) noexcept {
  // A consumer looks for the service socket first, so it goes first and comes back last.
  const char* const order[2][2] = {{"/data", "/service"}, {"/service", "/data"}};
  for (const char* file : order[hide ? 1 : 0]) {
    const std::string shown = dir_ + file;
    const std::string concealed = hidden_socket_name(shown);
    (void)std::rename(hide ? shown.c_str() : concealed.c_str(),
                      hide ? concealed.c_str() : shown.c_str());
  }
  hidden_ = hide;
}

}  // namespace navo::detail
