/*
 * Finds the single stream a command is to work on. selector_from() reduces the parsed options to
 * one property and value, and resolve() searches the network with them, then either returns one
 * stream or throws. When nothing matches, a second search gathers names for a hint; when several
 * match, ambiguous_stream carries a table of them as its message. selector_from() relies on
 * add_selector_options() having declared the options, --wait with its default included.
 */
#include "select.hpp"

#include <algorithm>

#include "commands.hpp"
#include "format.hpp"
#include "navo/discovery.hpp"
#include "recorder/recorder.hpp"
#include "suggest.hpp"

namespace po = boost::program_options;

namespace navo_cli {

namespace {
// How long, after the first answer, other streams of the same name get to answer.
constexpr double ambiguity_wait = 0.5;
// How long, after nothing matched, the visible streams get to answer for a "did you mean".
constexpr double hint_wait = 0.5;
}  // namespace

// Any property other than "name" or "uid" reads as a source id, so a new property needs its own
// line here.
std::string stream_selector::describe() const {
  if (property == "name") return "named '" + value + "'";
  if (property == "uid") return "with uid '" + value + "'";
  return "with source id '" + value + "'";
}

void add_selector_options(po::options_description& options,
                          po::positional_options_description& positional) {
  // The default puts "wait" in the parsed options even when the user leaves it out, which is why
  // selector_from() reads it without a count() check; the "2" is the text help shows for it.
  options.add_options()("name", po::value<std::string>()->value_name("NAME"), "the stream's name")(
      "uid", po::value<std::string>()->value_name("UID"), "pick the stream by its uid")(
      "source-id", po::value<std::string>()->value_name("ID"), "pick the stream by its source id")(
      "wait", po::value<double>()->value_name("SECONDS")->default_value(2.0, "2"),
      "how long to look for the stream");
  // A bare word fills the same option as --name, and just one is taken.
  positional.add("name", 1);
}

stream_selector selector_from(const po::variables_map& vm) {
  stream_selector selector;
  int given = 0;
  // Each pair is the option's spelling and the property find_streams() takes; they differ for
  // source-id and source_id.
  const std::pair<const char*, const char*> options[] = {
      {"name", "name"}, {"uid", "uid"}, {"source-id", "source_id"}};
  for (const auto& [option, property] : options) {
    if (vm.count(option) == 0) continue;
    ++given;
    selector.property = property;
    selector.value = vm[option].as<std::string>();
  }
  // Counting catches both none and several: NAME together with --uid makes 2. The loop lets the
  // later option overwrite the selector, but this throw keeps that from being used.
  if (given != 1) throw usage_error("name one stream: NAME, --uid UID or --source-id ID");
  selector.wait_seconds = vm["wait"].as<double>();
  // Written as a negation so that NaN is refused too; 0 is allowed.
  if (!(selector.wait_seconds >= 0.0)) throw usage_error("--wait must be 0 or more seconds");
  return selector;
}

navo::stream_info resolve(const stream_selector& selector) {
  auto found = navo::find_streams(selector.property, selector.value, 1, selector.wait_seconds);
  if (found.empty()) {
    // A name one letter off, or in another case, is offered, never taken: the visible
    // streams' names (or source ids) are looked at for a moment more.
    std::string hint;
    // A uid gets no hint, so its failure is reported without the extra hint_wait.
    if (selector.property != "uid") {
      std::vector<std::string> visible;
      for (const auto& s : navo::find_streams(hint_wait)) {
        visible.push_back(selector.property == "name" ? s.name() : s.source_id());
      }
      hint = did_you_mean(selector.value, visible);
    }
    throw command_failed("no stream " + selector.describe() + " found within " +
                         format_number(selector.wait_seconds) + " s" + hint);
  }
  // A uid skips the wait for further answers below.
  if (selector.property == "uid") return std::move(found.front());
  // The first answer came; give the others as long again (within bounds) to answer too, so
  // that a name two streams share is never settled by which answered first.
  const auto more = navo::find_streams(selector.property, selector.value, 2, ambiguity_wait);
  // The stream already found usually answers again, so answers are merged by uid; otherwise it
  // would be ambiguous with itself. With A found first, a second search giving A and B leaves two,
  // and one giving just A, or nothing, leaves one.
  for (const auto& s : more) {
    bool known = false;
    for (const auto& f : found) known = known || f.uid() == s.uid();
    if (!known) found.push_back(s);
  }
  if (found.size() == 1) return std::move(found.front());
  // Sorting makes the listing independent of the order in which streams answered.
  std::sort(found.begin(), found.end(), listed_before);
  throw ambiguous_stream(selector, found);
}

ambiguous_stream::ambiguous_stream(const stream_selector& selector,
                                   const std::vector<navo::stream_info>& candidates)
    : command_failed(candidates_text(selector, candidates)) {}

// Static because it runs to build the base class's message, before the object itself exists.
std::string ambiguous_stream::candidates_text(const stream_selector& selector,
                                              const std::vector<navo::stream_info>& candidates) {
  std::string text = std::to_string(candidates.size()) + " streams " + selector.describe() +
                     " are visible; pick one with --uid UID (or --source-id ID where their "
                     "source ids differ):";
  // The starting widths are the lengths of the headings NAME, SOURCE ID and HOST. They must not be
  // smaller: the padding in row() is an unsigned subtraction and would wrap round on the heading
  // row. UID comes last and needs no padding.
  std::size_t widths[3] = {4, 9, 4};
  for (const auto& c : candidates) {
    widths[0] = std::max(widths[0], c.name().size());
    widths[1] = std::max(widths[1], std::max<std::size_t>(1, c.source_id().size()));
    widths[2] = std::max(widths[2], c.hostname().size());
  }
  const auto row = [&widths](const std::string& name, const std::string& source,
                             const std::string& host, const std::string& uid) {
    // Each column is padded to its width plus two: "EEG" in a column of 4 gets 3 spaces. Widths
    // count bytes, so names with non-ASCII letters may line up unevenly.
    return "\n  " + name + std::string(widths[0] - name.size() + 2, ' ') + source +
           std::string(widths[1] - source.size() + 2, ' ') + host +
           std::string(widths[2] - host.size() + 2, ' ') + uid;
  };
  text += row("NAME", "SOURCE ID", "HOST", "UID");
  for (const auto& c : candidates) {
    text += row(c.name(), c.source_id().empty() ? "-" : c.source_id(), c.hostname(), c.uid());
  }
  return text;
}

std::string lost_before_answer(const stream_selector& selector, const navo::stream_info& found,
                               const std::exception& lost) {
  return recorder::refusal_text(selector.describe(), found, lost);
}

}  // namespace navo_cli
