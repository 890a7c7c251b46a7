#pragma once

// CURVE key pairs and allow-lists in files (docs/settings.md, "Private streams"). Keys are
// Z85 text, 40 characters. Internal to the library.

#include <string>
#include <vector>

namespace navo::detail {

// The length of a key in Z85 text.
constexpr std::size_t z85_key_length = 40;

struct key_pair {
  std::string public_key;  // Z85
  std::string secret_key;  // Z85; never printed or logged
};

// Throws config_error when this libzmq was built without CURVE; `what` names the user.
void require_curve(const std::string& what);

// Returns whether text is a 40-character Z85 key.
bool is_z85_key(const std::string& text);

// Returns a fresh key pair from ZeroMQ's generator.
key_pair generate_key_pair();

// Reads the secret key file at path and derives its public key. Throws config_error naming
// the file when it cannot be read, is not a regular file, can be read or written by group or
// others, or does not hold exactly one key.
key_pair read_key_pair(const std::string& path);

// Returns the public keys listed in the allow-list file at path: one key a line, optionally
// followed by a blank and a note; lines starting with "# " are comments, blank lines are
// ignored. Throws config_error naming the file and line.
std::vector<std::string> read_allow_list(const std::string& path);

// Writes the secret key to secret_path (mode 0600 from the moment it exists) and the public
// key to public_path (0644), each created whole or not at all. Throws navo::error naming the
// file when either exists already or cannot be written; nothing is left behind then.
void write_key_pair(const key_pair& pair, const std::string& secret_path,
                    const std::string& public_path);

}  // namespace navo::detail
