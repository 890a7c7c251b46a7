// A numeric or text stream of known values for the viewer's browser test.
//
//   signal_outlet --name NAME [--channels N] [--rate HZ] [--type TYPE] [--text]
//
// Prints {"event":"ready","uid":...,"source_id":...}, then pushes at the rate, in chunks of
// a hundredth of a second, until its input ends: channel 0 holds the sample's own time stamp
// (the push's local_clock()), channel k > 0 a sine of k Hz with amplitude k. With --text, one
// channel of "event N" at the rate. The private-stream settings come from the environment.
#include <atomic>
#include <chrono>
#include <cmath>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "navo/navo.hpp"

int main(int argc, char** argv) {
  std::string name;
  std::string type = "Signal";
  int channels = 8;
  double rate = 1000.0;
  bool text = false;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--text") {
      text = true;
    } else if (i + 1 < argc) {
      const std::string value = argv[++i];
      if (option == "--name") name = value;
      if (option == "--type") type = value;
      if (option == "--channels") channels = std::stoi(value);
      if (option == "--rate") rate = std::stod(value);
    }
  }
  if (name.empty() || channels < 1 || !(rate > 0.0)) {
    std::cerr
        << "usage: signal_outlet --name NAME [--channels N] [--rate HZ] [--type TYPE] [--text]\n";
    return 2;
  }
  if (text) channels = 1;
  navo::stream_info info(name, type, channels, rate,
                         text ? navo::channel_format_t::string : navo::channel_format_t::float32,
                         name + "-source");
  auto described = info.desc().append_child("channels");
  for (int k = 0; k < channels; ++k) {
    auto c = described.append_child("channel");
    c.append_child_value("label", text     ? "marker"
                                  : k == 0 ? "pushed_at"
                                           : "sine" + std::to_string(k));
    c.append_child_value("unit", text ? "" : k == 0 ? "seconds" : "microvolts");
    c.append_child_value("type", text ? "Marker" : "EEG");
  }
  navo::stream_outlet outlet(info);
  std::cout << nlohmann::json({{"event", "ready"},
                               {"uid", outlet.info().uid()},
                               {"source_id", outlet.info().source_id()}})
                   .dump()
            << std::endl;

  std::atomic<bool> stop{false};
  std::thread pusher([&] {
    const double start = navo::local_clock();
    std::uint64_t pushed = 0;
    std::vector<float> sample(static_cast<std::size_t>(channels));
    std::vector<std::string> marker(1);
    while (!stop) {
      // Every sample due by now, each stamped with its own time on the clock.
      const double now = navo::local_clock();
      for (; start + static_cast<double>(pushed) / rate <= now; ++pushed) {
        const double t = start + static_cast<double>(pushed) / rate;
        if (text) {
          marker[0] = "event " + std::to_string(pushed);
          outlet.push_sample(marker, t);
          continue;
        }
        sample[0] = static_cast<float>(t);
        for (int k = 1; k < channels; ++k) {
          sample[static_cast<std::size_t>(k)] =
              static_cast<float>(k * std::sin(2.0 * M_PI * k * (t - start)));
        }
        outlet.push_sample(sample, t);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  for (std::string line; std::getline(std::cin, line);) {
  }
  stop = true;
  pusher.join();
  return 0;
}
