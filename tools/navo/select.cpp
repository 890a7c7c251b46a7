#include "select.hpp"

#include "commands.hpp"
#include "format.hpp"
#include "navo/discovery.hpp"

namespace po = boost::program_options;

namespace navo_cli {

std::string stream_selector::describe() const {
  if (property == "name") return "named '" + value + "'";
  if (property == "uid") return "with uid '" + value + "'";
  return "with source id '" + value + "'";
}

void add_selector_options(po::options_description& options,
                          po::positional_options_description& positional) {
  options.add_options()
      ("name", po::value<std::string>()->value_name("NAME"), "the stream's name")
      ("uid", po::value<std::string>()->value_name("UID"), "pick the stream by its uid")
      ("source-id", po::value<std::string>()->value_name("ID"), "pick the stream by its source id")
      ("wait", po::value<double>()->value_name("SECONDS")->default_value(2.0, "2"),
       "how long to look for the stream");
  positional.add("name", 1);
}

stream_selector selector_from(const po::variables_map& vm) {
  stream_selector selector;
  int given = 0;
  const std::pair<const char*, const char*> options[] = {
      {"name", "name"}, {"uid", "uid"}, {"source-id", "source_id"}};
  for (const auto& [option, property] : options) {
    if (vm.count(option) == 0) continue;
    ++given;
    selector.property = property;
    selector.value = vm[option].as<std::string>();
  }
  if (given != 1) throw usage_error("name one stream: NAME, --uid UID or --source-id ID");
  selector.wait_seconds = vm["wait"].as<double>();
  if (!(selector.wait_seconds >= 0.0)) throw usage_error("--wait must be 0 or more seconds");
  return selector;
}

navo::stream_info resolve(const stream_selector& selector) {
  auto found = navo::find_streams(selector.property, selector.value, 1, selector.wait_seconds);
  if (found.empty()) {
    throw command_failed("no stream " + selector.describe() + " found within " +
                         format_number(selector.wait_seconds) + " s");
  }
  return std::move(found.front());
}

std::string lost_before_answer(const stream_selector& selector, const navo::stream_info& found,
                               const std::exception& lost) {
  if (found.is_private()) {
    return "stream " + selector.describe() + " is private and did not let this consumer in (" +
           lost.what() + ")";
  }
  return "stream " + selector.describe() + " ended before it answered";
}

}  // namespace navo_cli
