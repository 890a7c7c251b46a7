#include "local_listeners.hpp"

#include <cstdio>

#include "platform/descriptors.hpp"

namespace navo::detail {

namespace {

// How often an outlet looks at its spare descriptors: often enough to hide its sockets
// before a burst of consumers takes the last local_room_to_keep.
constexpr std::chrono::milliseconds check_interval(2);

}  // namespace

bool room_for_local_connections(std::size_t room) noexcept {
  const auto spare = descriptors_free();
  return !spare || *spare >= room;
}

void local_listeners::keep_headroom() noexcept {
  if (dir_.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  if (checked_at_ && now - *checked_at_ < check_interval) return;
  checked_at_ = now;
  if (!hidden_ && !room_for_local_connections(local_room_to_keep)) {
    rename_all(true);
  } else if (hidden_ && room_for_local_connections(local_room_to_offer)) {
    rename_all(false);
  }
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
