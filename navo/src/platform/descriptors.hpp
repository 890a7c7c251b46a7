#pragma once

// How close the process is to its descriptor limit. Internal to the library.

#include <cstddef>
#include <optional>

namespace navo::detail {

// Returns true when the process can still open `count` more descriptors (checked by opening
// and closing them; another thread may take them meanwhile).
bool descriptors_spare(int count) noexcept;

// Returns how many more descriptors the process may open under its limit: 0 when it cannot
// open one more, nothing when the system does not say (no /proc). Where the size of the
// descriptor table alone shows at least `enough` spare, returns that lower bound instead of
// listing every open descriptor, which costs in proportion to their number.
std::optional<std::size_t> descriptors_free(std::size_t enough) noexcept;

}  // namespace navo::detail
