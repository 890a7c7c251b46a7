#pragma once

// Which channels a --channels LIST names, for `navo echo` and `navo export`.

#include <cstddef>
#include <string>
#include <vector>

namespace navo_cli {

// Returns the channels LIST names, in its order: items separated by commas, each a label
// (as channel_labels() gives them), an index from 0, or a range of either ("0-3",
// "HipCenter_X-HipCenter_Conf", both ends included). A label is matched exactly first, so
// labels that hold '-' or digits still name themselves. Throws usage_error naming an item
// that is none of these (with the nearest label as a hint) or an index past the last channel.
std::vector<std::size_t> select_channels(const std::string& list,
                                         const std::vector<std::string>& labels);

}  // namespace navo_cli
