#include "channels.hpp"

#include <algorithm>
#include <optional>

#include "commands.hpp"
#include "suggest.hpp"

namespace navo_cli {
namespace {

// Returns the index `word` names: a label, or digits within the channel count.
std::optional<std::size_t> channel_of(const std::string& word,
                                      const std::vector<std::string>& labels) {
  const auto label = std::find(labels.begin(), labels.end(), word);
  if (label != labels.end()) return static_cast<std::size_t>(label - labels.begin());
  if (word.empty() || word.size() > 18 ||
      !std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const auto index = std::stoull(word);
  if (index >= labels.size()) {
    throw usage_error("--channels: there is no channel " + word + "; the stream has " +
                      std::to_string(labels.size()) + " (0 to " +
                      std::to_string(labels.size() - 1) + ")");
  }
  return static_cast<std::size_t>(index);
}

}  // namespace

std::vector<std::size_t> select_channels(const std::string& list,
                                         const std::vector<std::string>& labels) {
  std::vector<std::size_t> chosen;
  std::size_t start = 0;
  for (;;) {
    const auto comma = list.find(',', start);
    const std::string item = list.substr(start, comma == std::string::npos ? comma : comma - start);
    if (item.empty()) throw usage_error("--channels: an empty item in '" + list + "'");
    if (const auto one = channel_of(item, labels)) {
      chosen.push_back(*one);
    } else {
      // A range: the first '-' that splits the item into two channels.
      bool found = false;
      for (auto dash = item.find('-'); dash != std::string::npos && !found;
           dash = item.find('-', dash + 1)) {
        const auto first = channel_of(item.substr(0, dash), labels);
        const auto last = channel_of(item.substr(dash + 1), labels);
        if (!first || !last) continue;
        if (*last < *first) {
          throw usage_error("--channels: the range '" + item + "' runs backwards");
        }
        for (std::size_t c = *first; c <= *last; ++c) chosen.push_back(c);
        found = true;
      }
      if (!found) {
        throw usage_error("--channels: no channel is labelled '" + item + "'" +
                          did_you_mean(item, labels));
      }
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return chosen;
}

}  // namespace navo_cli
