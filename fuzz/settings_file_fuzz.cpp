// One settings file's text. Whatever it holds, applying it either throws a config_error that
// names the file, or leaves settings within their documented ranges; and applying it twice
// gives what applying it once gives, since each line sets a whole value.

#include <cstddef>
#include <cstdint>
#include <string>

#include "discovery/settings.hpp"
#include "navo/error.hpp"
#include "platform/udp_socket.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace navo::detail;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string path = "fuzz.conf";
  settings once;
  try {
    apply_settings_file(text, path, once);
  } catch (const navo::config_error& e) {
    if (std::string(e.what()).rfind(path + ":", 0) != 0) __builtin_trap();
    return 0;
  }
  const auto group = platform::parse_ipv4(once.multicast_group);
  if (once.port == 0 || once.multicast_ttl < 0 || once.multicast_ttl > 255 ||
      once.peers.size() > 64 || !group || !is_multicast(*group)) {
    __builtin_trap();
  }
  settings twice = once;
  apply_settings_file(text, path, twice);
  if (twice.scope != once.scope || twice.port != once.port ||
      twice.multicast_group != once.multicast_group || twice.multicast_ttl != once.multicast_ttl ||
      twice.peers != once.peers || twice.private_streams != once.private_streams ||
      twice.key_file != once.key_file || twice.allow_list != once.allow_list) {
    __builtin_trap();
  }
  return 0;
}
