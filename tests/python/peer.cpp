// The C++ side of the Python tests: pushes the samples it is given, or prints the samples it
// pulls, as JSON (numbers round-trip exactly through it).
//
//   navo_python_peer push NAME FORMAT CHANNELS   reads {"samples": [[...]], "stamps": [...]}
//                                                from one line of stdin, pushes them once a
//                                                consumer is there, prints "pushed", and ends
//                                                the stream when stdin closes
//   navo_python_peer pull NAME COUNT             finds NAME, prints "open" once subscribed,
//                                                pulls COUNT samples and prints them as above

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "navo/navo.hpp"

namespace {

template <class T>
void push_all(navo::stream_outlet& outlet, const nlohmann::json& given) {
  const auto stamps = given.at("stamps").get<std::vector<double>>();
  const auto& samples = given.at("samples");
  for (std::size_t i = 0; i < samples.size(); ++i) {
    outlet.push_sample(samples[i].get<std::vector<T>>(), stamps.at(i));
  }
}

template <class T>
nlohmann::json pull_all(navo::stream_inlet& inlet, int count) {
  nlohmann::json out = {{"samples", nlohmann::json::array()}, {"stamps", nlohmann::json::array()}};
  std::vector<T> sample;
  for (int i = 0; i < count; ++i) {
    const double stamp = inlet.pull_sample(sample, 30.0);
    if (stamp == 0.0) break;
    out["samples"].push_back(sample);
    out["stamps"].push_back(stamp);
  }
  return out;
}

navo::channel_format_t format_of(const std::string& name) {
  const navo::channel_format_t format = navo::format_from_name(name);
  if (!navo::is_valid(format)) throw std::invalid_argument("unknown format " + name);
  return format;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "push") {
      const auto format = format_of(args[2]);
      navo::stream_outlet outlet(
          navo::stream_info(args[1], "Test", std::stoi(args[3]), 100.0, format, "peer"));
      std::string line;
      std::getline(std::cin, line);
      const auto given = nlohmann::json::parse(line);
      if (!outlet.wait_for_consumers(30.0)) throw std::runtime_error("no consumer");
      navo::with_channel_type(format, [&](auto zero) { push_all<decltype(zero)>(outlet, given); });
      std::cout << "pushed" << std::endl;
      while (std::getline(std::cin, line)) {
      }
      return 0;
    }
    if (args.size() == 3 && args[0] == "pull") {
      const auto found = navo::find_streams("name", args[1], 1, 30.0);
      if (found.empty()) throw std::runtime_error("stream not found");
      navo::stream_inlet inlet(found.front());
      inlet.open_stream(30.0);
      std::cout << "open" << std::endl;
      navo::with_channel_type(found.front().channel_format(), [&](auto zero) {
        std::cout << pull_all<decltype(zero)>(inlet, std::stoi(args[2])).dump() << std::endl;
      });
      return 0;
    }
    std::cerr << "usage: navo_python_peer push NAME FORMAT CHANNELS | pull NAME COUNT\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "navo_python_peer: " << e.what() << "\n";
    return 1;
  }
}
