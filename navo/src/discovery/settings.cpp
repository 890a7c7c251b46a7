#include "discovery/settings.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <boost/lexical_cast.hpp>

#include "navo/error.hpp"
#include "platform/small_file.hpp"
#include "platform/udp_socket.hpp"

namespace navo::detail {
namespace {

// More peers than this is a mistake, and each one costs a datagram per query round.
constexpr std::size_t max_peers = 64;

// A settings file holds a handful of lines; anything larger is not one (or is /dev/zero).
constexpr std::size_t max_settings_file_bytes = 64 * 1024;

// The name of a setting in the environment and in the settings file, and how it is applied.
struct setting_key {
  const char* variable;
  const char* file_key;
  void (*apply)(settings& target, const std::string& value, const std::string& where);
};

// Throws the error every bad value gets: where it was set, the value, what would be valid.
[[noreturn]] void reject(const std::string& where, const std::string& value,
                         const std::string& expected) {
  throw navo::config_error(where + "='" + value + "' is invalid: expected " + expected);
}

// Returns text without the blanks around it.
std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Returns the decimal number in text when it lies in [low, high]; digits only, no sign.
std::optional<long> parse_number(const std::string& text, long low, long high) {
  if (text.empty() || text.size() > 6) return std::nullopt;
  long number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + (c - '0');
  }
  if (number < low || number > high) return std::nullopt;
  return number;
}

// Host names as resolvers accept them: dot-separated labels of letters, digits and hyphens.
bool is_host_name(const std::string& text) {
  if (text.empty() || text.size() > 253) return false;
  bool all_numeric = true;
  std::size_t label = 0;
  char previous = '.';
  for (const char c : text) {
    if (c == '.') {
      if (label == 0 || previous == '-') return false;
      label = 0;
    } else {
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!alnum && c != '-') return false;
      if (c == '-' && label == 0) return false;
      if (++label > 63) return false;
      all_numeric = all_numeric && c >= '0' && c <= '9';
    }
    previous = c;
  }
  // An all-numeric name would be read as an address, so "300.1.1.1" is a typo, not a host.
  return label != 0 && previous != '-' && !all_numeric;
}

// The history's bounds are large numbers or fractions: plain decimal text, no sign, no
// exponent, so "1e9" or "-1" is a typo rather than a surprise.
// At most `digits` characters, so that no conversion can overflow.
bool plain_decimal(const std::string& text, bool fraction, std::size_t digits) {
  if (text.empty() || text.size() > digits) return false;
  bool point = false;
  for (const char c : text) {
    if (c == '.' && fraction && !point) {
      point = true;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return text.front() != '.' && text.back() != '.';
}

// Each apply_ function checks one value and stores it, or rejects it naming where it was set.
void apply_scope(settings& target, const std::string& value, const std::string& where) {
  if (value == "machine") {
    target.scope = settings::scope_t::machine;
  } else if (value == "network") {
    target.scope = settings::scope_t::network;
  } else {
    reject(where, value, "machine or network");
  }
}

void apply_port(settings& target, const std::string& value, const std::string& where) {
  const auto port = parse_number(value, 1, 65535);
  if (!port) reject(where, value, "a port from 1 to 65535");
  target.port = static_cast<std::uint16_t>(*port);
}

void apply_group(settings& target, const std::string& value, const std::string& where) {
  const auto address = platform::parse_ipv4(value);
  if (!address || !is_multicast(*address)) {
    reject(where, value, "an IPv4 multicast address from 224.0.0.0 to 239.255.255.255");
  }
  target.multicast_group = value;
}

void apply_ttl(settings& target, const std::string& value, const std::string& where) {
  const auto ttl = parse_number(value, 0, 255);
  if (!ttl) reject(where, value, "a time to live from 0 to 255");
  target.multicast_ttl = static_cast<int>(*ttl);
}

void apply_peers(settings& target, const std::string& value, const std::string& where) {
  std::vector<std::string> peers;
  const std::string expected = "a comma-separated list of host names or IPv4 addresses";
  if (!trim(value).empty()) {
    std::size_t start = 0;
    while (true) {
      const auto comma = value.find(',', start);
      const std::string peer = trim(value.substr(start, comma - start));
      if (!platform::parse_ipv4(peer) && !is_host_name(peer)) {
        reject(where, value, expected + ", and '" + peer + "' is neither");
      }
      peers.push_back(peer);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  if (peers.size() > max_peers) {
    reject(where, value, "at most " + std::to_string(max_peers) + " peers");
  }
  target.peers = std::move(peers);
}

void apply_private(settings& target, const std::string& value, const std::string& where) {
  if (value != "0" && value != "1") reject(where, value, "0 or 1");
  target.private_streams = value == "1";
}

// A file name: any text without a NUL or a line break (the settings file ends at them anyway).
std::string checked_path(const std::string& value, const std::string& where) {
  if (value.find_first_of(std::string("\n\r\0", 3)) != std::string::npos) {
    reject(where, value, "a file name");
  }
  return value;
}

void apply_key_file(settings& target, const std::string& value, const std::string& where) {
  target.key_file = checked_path(value, where);
}

void apply_allow_list(settings& target, const std::string& value, const std::string& where) {
  target.allow_list = checked_path(value, where);
}

void apply_history_seconds(settings& target, const std::string& value, const std::string& where) {
  constexpr double most = 3600.0;
  const std::string expected = "seconds from 0 to 3600";
  if (!plain_decimal(value, true, 20)) reject(where, value, expected);
  const auto seconds = boost::lexical_cast<double>(value);
  if (!(seconds <= most)) reject(where, value, expected);
  target.history_seconds = seconds;
}

void apply_history_bytes(settings& target, const std::string& value, const std::string& where) {
  constexpr std::uint64_t most = std::uint64_t{1} << 30;
  const std::string expected = "bytes from 0 to 1073741824";
  if (!plain_decimal(value, false, 10)) reject(where, value, expected);
  const auto bytes = boost::lexical_cast<std::uint64_t>(value);
  if (bytes > most) reject(where, value, expected);
  target.history_bytes = bytes;
}

// Every setting, in the order the environment is read.
const setting_key keys[] = {
    {"NAVO_SCOPE", "scope", apply_scope},
    {"NAVO_DISCOVERY_PORT", "discovery_port", apply_port},
    {"NAVO_MULTICAST_GROUP", "multicast_group", apply_group},
    {"NAVO_MULTICAST_TTL", "multicast_ttl", apply_ttl},
    {"NAVO_PEERS", "peers", apply_peers},
    {"NAVO_PRIVATE", "private", apply_private},
    {"NAVO_KEY_FILE", "key_file", apply_key_file},
    {"NAVO_ALLOW_LIST", "allow_list", apply_allow_list},
    {"NAVO_HISTORY_SECONDS", "history_seconds", apply_history_seconds},
    {"NAVO_HISTORY_BYTES", "history_bytes", apply_history_bytes},
};

// Returns whether a peer names this machine, the only peers machine scope may ask.
bool is_on_this_machine(const std::string& peer) {
  if (peer == "localhost") return true;
  const auto address = platform::parse_ipv4(peer);
  return address && is_loopback(*address);
}

// The settings file to read: its path and the setting that led to it, which errors name.
struct config_file {
  std::string path;
  std::string where;
};

// Returns the settings file to read, or one with an empty path when there is none.
config_file config_path(const settings::env_lookup& env) {
  const auto non_empty = [&env](const char* name) {
    auto value = env(name);
    return value && !value->empty() ? value : std::nullopt;
  };
  if (const auto path = non_empty("NAVO_CONFIG")) return {*path, "NAVO_CONFIG"};
  std::filesystem::path candidate;
  std::string where;
  if (const auto xdg = non_empty("XDG_CONFIG_HOME")) {
    candidate = std::filesystem::path(*xdg) / "navo" / "navo.conf";
    where = "$XDG_CONFIG_HOME/navo/navo.conf";
  } else if (const auto home = non_empty("HOME")) {
    candidate = std::filesystem::path(*home) / ".config" / "navo" / "navo.conf";
    where = "$HOME/.config/navo/navo.conf";
  } else {
    return {};
  }
  // A default file that does not exist is no error; one that exists must be readable.
  std::error_code ignored;
  if (!std::filesystem::exists(candidate, ignored)) return {};
  return {candidate.string(), where};
}

// Returns the text of the settings file, or throws config_error naming the setting and path.
std::string read_config_text(const config_file& file) {
  using status_t = platform::small_file_result::status_t;
  const auto read = platform::read_small_file(file.path, max_settings_file_bytes);
  switch (read.status) {
    case status_t::ok:
      return read.text;
    case status_t::cannot_open:
      reject(file.where, file.path, "a readable settings file");
    case status_t::not_regular:
      reject(file.where, file.path, "a regular settings file, not " + read.detail);
    case status_t::too_large:
      reject(file.where, file.path,
             "a settings file of at most " + std::to_string(max_settings_file_bytes) + " bytes");
    case status_t::read_failed:
      break;
  }
  reject(file.where, file.path, "a readable settings file (" + read.detail + ")");
}

// Applies every line of the settings file's text; where_peers learns which line set the peers.
void apply_file(const std::string& contents, const std::string& path, settings& target,
                std::string& where_peers) {
  std::istringstream file(contents);
  std::string line;
  for (int number = 1; std::getline(file, line); ++number) {
    const std::string where = path + ":" + std::to_string(number) + ": ";
    const std::string text = trim(line.substr(0, line.find('#')));
    if (text.empty()) continue;
    const auto equals = text.find('=');
    if (equals == std::string::npos) {
      throw navo::config_error(where + "expected key = value, got '" + text + "'");
    }
    const std::string key = trim(text.substr(0, equals));
    const std::string value = trim(text.substr(equals + 1));
    const setting_key* match = nullptr;
    for (const auto& candidate : keys) {
      if (key == candidate.file_key) match = &candidate;
    }
    if (match == nullptr) throw navo::config_error(where + "unknown setting '" + key + "'");
    match->apply(target, value, where + key);
    if (match->apply == apply_peers) where_peers = where + key;
  }
}

}  // namespace

std::string settings::bind_address() const {
  return scope == scope_t::network ? "0.0.0.0" : "127.0.0.1";
}

settings settings::load(const env_lookup& env) {
  settings result;
  std::string where_peers;
  if (const auto file = config_path(env); !file.path.empty()) {
    apply_file(read_config_text(file), file.path, result, where_peers);
  }
  for (const auto& key : keys) {
    // An empty variable counts as unset, the way shells make clearing one easy.
    const auto value = env(key.variable);
    if (!value || value->empty()) continue;
    key.apply(result, *value, key.variable);
    if (key.apply == apply_peers) where_peers = key.variable;
  }
  if (result.private_streams && (result.key_file.empty() || result.allow_list.empty())) {
    throw navo::config_error(
        "NAVO_PRIVATE=1 needs a key file and an allow-list: set NAVO_KEY_FILE and "
        "NAVO_ALLOW_LIST (or key_file and allow_list in the settings file)");
  }
  if (result.scope == scope_t::machine) {
    for (const auto& peer : result.peers) {
      if (!is_on_this_machine(peer)) {
        reject(where_peers, peer,
               "peers on this machine (127.0.0.0/8 or localhost) unless NAVO_SCOPE=network");
      }
    }
  }
  return result;
}

void apply_settings_file(const std::string& text, const std::string& path, settings& target) {
  std::string where_peers;
  apply_file(text, path, target, where_peers);
}

const settings& settings::current() {
  static const settings instance = load([](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
  return instance;
}

}  // namespace navo::detail
