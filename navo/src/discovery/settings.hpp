#pragma once

// Discovery and binding scope of this process, from the environment and a settings file
// (docs/settings.md). Internal to the library.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace navo::detail {

// Where discovery looks and what the outlet's sockets bind to. Defaults keep everything on this
// machine; NAVO_SCOPE=network (or scope = network in the settings file) widens it.
struct settings {
  // machine: loopback only; network: every multicast-capable IPv4 interface.
  enum class scope_t { machine, network };

  // The scope this process discovers and binds in.
  scope_t scope = scope_t::machine;
  // The discovery port every outlet of the host listens on (shared with SO_REUSEADDR).
  std::uint16_t port = 16571;
  // The IPv4 multicast group queries are sent to.
  std::string multicast_group = "239.255.172.215";
  // Time to live of queries in network scope; machine scope always sends with 0.
  int multicast_ttl = 1;
  // Hosts (names or IPv4 addresses) also asked by unicast; in machine scope only 127.0.0.0/8
  // addresses and "localhost" are accepted.
  std::vector<std::string> peers;

  // Whether this process's outlets are private by default (navo/security.hpp).
  bool private_streams = false;
  // This process's secret key file, for private outlets and for opening private streams.
  std::string key_file;
  // The allow-list file of this process's private outlets.
  std::string allow_list;

  // What this process's outlets keep of their recent samples for late consumers, unless an
  // outlet says otherwise (navo/history.hpp): the last this many seconds, within this many
  // bytes.
  double history_seconds = 10.0;
  std::uint64_t history_bytes = std::uint64_t{16} << 20;

  // Returns the address the outlet's data and service sockets bind to: "127.0.0.1" in
  // machine scope, "0.0.0.0" in network scope.
  std::string bind_address() const;

  // Returns the settings of this process, read once. Throws config_error naming the setting.
  static const settings& current();

  // Reads settings from the settings file (NAVO_CONFIG, else $XDG_CONFIG_HOME/navo/navo.conf or
  // $HOME/.config/navo/navo.conf when present), then the NAVO_* variables, which win; every
  // lookup goes through env. Throws config_error naming the variable, or the file and line,
  // and the bad value.
  using env_lookup = std::function<std::optional<std::string>(const std::string& name)>;
  static settings load(const env_lookup& env);
};

// Applies the lines of a settings file's text to target, as load() does with the file it reads;
// path names the file in errors. Throws config_error naming the file, line and key.
void apply_settings_file(const std::string& text, const std::string& path, settings& target);

}  // namespace navo::detail
