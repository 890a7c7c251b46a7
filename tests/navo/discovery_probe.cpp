// A stand-in host for discovery tests that need another machine: the test runs it inside a
// network namespace it created. Settings come from the NAVO_* environment, as in a real process.
//
//   discovery_probe serve COUNT PREFIX   answer as COUNT outlets with uids PREFIX-0.. until
//                                        stdin closes; prints "ready" once listening
//   discovery_probe find MINIMUM SECONDS [PROPERTY VALUE]
//                                        print "ADDRESS UID" for each stream found, then the
//                                        elapsed milliseconds on stderr
//   discovery_probe publish NAME COUNT   open a real outlet, print "ready", push COUNT
//                                        samples once a consumer subscribed (COUNT 0: push
//                                        nothing), stay until stdin closes
//   discovery_probe ask HOST BYTES COUNT send COUNT queries of BYTES bytes (zero-padded) to
//                                        HOST, print "N answers to COUNT queries"
//   discovery_probe receive NAME COUNT   find NAME, pull COUNT samples and check them, print
//                                        "received N lost L from ADDRESS correction C", or
//                                        "refused: REASON" (exit 3) when the stream will not
//                                        let this consumer in

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "discovery/discovery.hpp"
#include "discovery/protocol.hpp"
#include "discovery/settings.hpp"
#include "find_streams_impl.hpp"
#include "navo/navo.hpp"
#include "stream_info_impl.hpp"

namespace {

using navo::detail::settings;

settings from_environment() {
  return settings::load([](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  });
}

int serve(int count, const std::string& prefix) {
  const settings config = from_environment();
  std::vector<std::unique_ptr<navo::detail::discovery::responder>> responders;
  std::vector<pollfd> watched{{STDIN_FILENO, POLLIN, 0}};
  std::vector<navo::detail::discovery::responder*> owner;  // of watched[1..]
  for (int i = 0; i < count; ++i) {
    const std::string uid = prefix + "-" + std::to_string(i);
    responders.push_back(std::make_unique<navo::detail::discovery::responder>(
        config, "<info><uid>" + uid + "</uid></info>",
        [uid](navo::detail::stream_property property, std::string_view value) {
          return property == navo::detail::stream_property::uid && value == uid;
        }));
    for (int fd : responders.back()->descriptors()) {
      watched.push_back({fd, POLLIN, 0});
      owner.push_back(responders.back().get());
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);
  // A lost parent must not leave this process behind: stop after a minute regardless.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < give_up) {
    if (::poll(watched.data(), watched.size(), 1000) < 0) continue;
    if (watched[0].revents != 0) return 0;  // stdin closed: the test is done with us
    for (std::size_t i = 1; i < watched.size(); ++i) {
      if (watched[i].revents != 0) owner[i - 1]->on_readable();
    }
  }
  return 0;
}

int find(int minimum, double seconds, const std::string& property, const std::string& value) {
  const settings config = from_environment();
  std::set<std::string> seen;
  const auto start = std::chrono::steady_clock::now();
  const auto named = property.empty() ? navo::detail::stream_property::any
                                      : navo::detail::property_named(property).value();
  navo::detail::discovery::query(
      config, named, value, minimum, navo::detail::wait_duration(seconds),
      [&seen](const std::string& advert, const std::string& address) {
        const auto open = advert.find("<uid>");
        const auto close = advert.find("</uid>");
        if (open == std::string::npos || close == std::string::npos) return false;
        const std::string uid = advert.substr(open + 5, close - open - 5);
        if (!seen.insert(uid).second) return false;
        std::printf("%s %s\n", address.c_str(), uid.c_str());
        return true;
      });
  const auto elapsed = std::chrono::steady_clock::now() - start;
  std::fprintf(stderr, "found %zu in %lld ms\n", seen.size(),
               static_cast<long long>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  return 0;
}

int ask(const std::string& host, std::size_t bytes, int count) {
  using namespace navo::detail;
  using namespace navo::detail::discovery;
  const settings config = from_environment();
  const auto address = platform::parse_ipv4(host);
  if (!address) return 2;
  auto socket = platform::open_udp_socket();
  platform::bind_socket(socket.get(), {0, 0}, "an asking socket");
  std::uint8_t buffer[max_answer_bytes];
  constexpr std::uint64_t first_id = 5000;
  for (int i = 0; i < count; ++i) {
    query_message query;
    query.query_id = first_id + static_cast<std::uint64_t>(i);
    const std::size_t unpadded = header_bytes + query_fixed_bytes;
    query.padding = bytes > unpadded ? bytes - unpadded : 0;
    const std::size_t size = encode_query(query, buffer, sizeof buffer);
    if (size != std::max(bytes, unpadded)) return 2;
    platform::send_datagram(socket.get(), buffer, size, {*address, config.port});
  }
  // Answers come within a round trip of the test's link; two quiet seconds mean no more.
  int answers = 0;
  while (platform::wait_readable(socket.get(), std::chrono::milliseconds(2000))) {
    while (auto got = platform::receive_datagram(socket.get(), buffer, sizeof buffer)) {
      const auto parsed = parse_answer(buffer, got->size);
      if (parsed && parsed.query_id >= first_id &&
          parsed.query_id < first_id + static_cast<std::uint64_t>(count)) {
        ++answers;
      }
    }
  }
  std::printf("%d answers to %d queries\n", answers, count);
  return 0;
}

std::vector<float> probe_sample(int k) {
  return {float(k), float(k) + 0.5f, -float(k), 1e6f + float(k)};
}

int publish(const std::string& name, int count) {
  navo::stream_outlet outlet(
      navo::stream_info(name, "Test", 4, 100.0, navo::channel_format_t::float32, "probe"));
  std::printf("ready\n");
  std::fflush(stdout);
  if (count > 0 && !outlet.wait_for_consumers(20.0)) return 1;
  for (int k = 0; k < count; ++k) outlet.push_sample(probe_sample(k), 100.0 + k);
  pollfd in{STDIN_FILENO, POLLIN, 0};
  ::poll(&in, 1, 60000);  // until the test is done with us
  return 0;
}

int receive(const std::string& name, int count) {
  const auto found = navo::find_streams("name", name, 1, 10.0);
  if (found.empty()) return 1;
  navo::stream_inlet inlet(found.front());
  try {
    inlet.open_stream(10.0);
  } catch (const navo::lost_error& e) {
    std::printf("refused: %s\n", e.what());
    return 3;
  }
  std::vector<float> sample;
  for (int k = 0; k < count; ++k) {
    if (inlet.pull_sample(sample, 10.0) != 100.0 + k || sample != probe_sample(k)) return 1;
  }
  std::printf("received %d lost %llu from %s correction %.6f\n", count,
              static_cast<unsigned long long>(inlet.lost_samples()),
              navo::detail_access::impl(found.front()).address.c_str(),
              inlet.time_correction(10.0));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "serve") return serve(std::stoi(args[1]), args[2]);
    if ((args.size() == 3 || args.size() == 5) && args[0] == "find") {
      return find(std::stoi(args[1]), std::stod(args[2]), args.size() == 5 ? args[3] : "",
                  args.size() == 5 ? args[4] : "");
    }
    if (args.size() == 3 && args[0] == "publish") return publish(args[1], std::stoi(args[2]));
    if (args.size() == 3 && args[0] == "receive") return receive(args[1], std::stoi(args[2]));
    if (args.size() == 4 && args[0] == "ask") {
      return ask(args[1], std::stoul(args[2]), std::stoi(args[3]));
    }
    std::fprintf(stderr,
                 "usage: discovery_probe serve COUNT PREFIX\n"
                 "       discovery_probe find MINIMUM SECONDS [PROPERTY VALUE]\n"
                 "       discovery_probe publish|receive NAME COUNT\n"
                 "       discovery_probe ask HOST BYTES COUNT\n");
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "discovery_probe: %s\n", e.what());
    return 1;
  }
}
