#pragma once

// How close the process is to its descriptor limit. Internal to the library.

namespace navo::detail {

// Returns true when the process can still open `count` more descriptors (checked by opening
// and closing them; another thread may take them meanwhile).
bool descriptors_spare(int count) noexcept;

}  // namespace navo::detail
