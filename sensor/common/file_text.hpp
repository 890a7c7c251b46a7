#pragma once

// Reading a file a user names in a setting, safely: whatever the path turns out to be (a
// directory, a FIFO that nobody writes, a device that never ends), the read ends with the
// file's text or an error that says what the path is.

#include <cstddef>
#include <string>

namespace orvessa::sensor {

// The largest file read_file_text() reads.
inline constexpr std::size_t max_file_bytes = std::size_t{256} << 20;

// Returns the whole content of the regular file at path.
// Throws config_error naming the path: it cannot be opened or read (with the system's reason),
// is a directory, is not a regular file, or holds more than max_file_bytes.
std::string read_file_text(const std::string& path);

}  // namespace orvessa::sensor
