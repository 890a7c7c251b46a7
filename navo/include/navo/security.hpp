#pragma once

#include <string>

#include "navo/export.h"

namespace navo {

// How one outlet or inlet secures its connections.
//
// A private stream's data and requests are encrypted and authenticated with ZeroMQ's CURVE
// mechanism: only consumers whose public key is listed in the outlet's allow-list file may
// connect, and discovery shows the stream as private without its description. Keys live in
// files that `navo keygen` writes; a secret key file must not be readable by group or others.
struct NAVO_API security {
  // Returns this process's settings: NAVO_PRIVATE, NAVO_KEY_FILE and NAVO_ALLOW_LIST, or the
  // settings file's private, key_file and allow_list (docs/settings.md).
  // Throws config_error when a setting is invalid.
  static security from_settings();

  // Outlet: publish the stream as private. Ignored by an inlet, which follows the stream.
  bool private_stream = false;
  // This side's secret key file; the key pair is read from it. An outlet needs one when
  // private, an inlet to open a private stream. "" for none.
  std::string key_file;
  // Outlet, when private: the file of public keys that may connect, one per line.
  std::string allow_list_file;
};

// Writes a new key pair: the secret key to secret_path, created with mode 0600, and the
// public key to public_path; returns the public key (Z85 text). Each file is created whole
// or not at all. Throws navo::error naming the file when either exists already or cannot be
// written, config_error when CURVE is not available.
NAVO_API std::string write_key_files(const std::string& secret_path,
                                     const std::string& public_path);

}  // namespace navo
