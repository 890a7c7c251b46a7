#pragma once

// Reading a small local file (the settings file, key files, allow-lists) without trusting what
// the path names: only a regular file is read, never more than a bound, and opening never
// blocks.

#include <cstddef>
#include <string>

namespace navo::detail::platform {

// The outcome of read_small_file: ok with the text, or why nothing was read.
struct small_file_result {
  enum class status_t {
    ok,
    cannot_open,  // missing, unreadable; detail holds the system's reason
    not_regular,  // a directory, FIFO, device or socket; detail says which
    too_large,    // more than the bound
    read_failed,  // opened but reading failed; detail holds the system's reason
  };
  status_t status = status_t::cannot_open;
  std::string text;
  std::string detail;
  // The file's permission bits (st_mode & 07777), once it was opened; 0 before.
  unsigned mode = 0;

  explicit operator bool() const noexcept { return status == status_t::ok; }
};

// Returns the contents of the regular file at path when it holds at most max_bytes. A FIFO or
// device is refused without reading from it and without waiting for a writer.
small_file_result read_small_file(const std::string& path, std::size_t max_bytes);

}  // namespace navo::detail::platform
