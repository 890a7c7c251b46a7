#pragma once

// Discovery and binding scope of this process, from the environment and a settings file
// (docs/settings.md). Internal to the library.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace navo::detail {

struct settings {
  enum class scope_t { machine, network };

  scope_t scope = scope_t::machine;
  std::uint16_t port = 16571;               // the discovery port every outlet listens on
  std::string multicast_group = "239.255.172.215";
  int multicast_ttl = 1;                    // network scope only; machine scope never leaves lo
  std::vector<std::string> peers;           // hosts asked by unicast, in either scope
  bool allow_peers_in_machine_scope = false;

  // Returns the address the outlet's data and service sockets bind to: "127.0.0.1" in
  // machine scope, "0.0.0.0" in network scope.
  std::string bind_address() const;

  // Returns the settings of this process, read once. Throws config_error naming the setting.
  static const settings& current();

  // Reads settings from an environment lookup and a settings file path (empty: the default
  // search). Throws config_error naming the variable or the file and line.
  using env_lookup = std::function<std::optional<std::string>(const std::string& name)>;
  static settings load(const env_lookup& env);
};

}  // namespace navo::detail
