// Runs navo under a low descriptor limit of its own, to show that running out is an error at
// the call that needs a descriptor and never an abort. Usage:
//   navo_descriptor_limit outlets NAME LIMIT   opens outlets until one throws, closes them and
//                                              opens one again; exits 0 when that worked.
//   navo_descriptor_limit produce NAME LIMIT   one outlet, pushing until standard input ends;
//                                              prints "ready" once published, exits 0.
//   navo_descriptor_limit inlets NAME LIMIT    one outlet and 64 inlets of it in this process,
//                                              errors reported; exits 0 unless it aborted.
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "navo/navo.hpp"

namespace {

int open_outlets(const std::string& name) {
  std::vector<std::unique_ptr<navo::stream_outlet>> outlets;
  try {
    for (int i = 0; i < 100000; ++i) {
      outlets.push_back(std::make_unique<navo::stream_outlet>(
          navo::stream_info(name + "-" + std::to_string(i), "Test")));
    }
    std::printf("no outlet failed\n");
    return 1;
  } catch (const navo::error& e) {
    std::printf("outlet %zu threw: %s\n", outlets.size(), e.what());
  }
  outlets.clear();
  navo::stream_outlet again(navo::stream_info(name + "-again", "Test"));
  std::printf("an outlet opened again\n");
  return 0;
}

int produce(const std::string& name) {
  navo::stream_outlet outlet(navo::stream_info(name, "Test", 1, 200.0));
  std::printf("ready\n");
  std::fflush(stdout);
  pollfd input{STDIN_FILENO, POLLIN, 0};
  for (float k = 0;; ++k) {
    outlet.push_sample(std::vector<float>{k});
    if (::poll(&input, 1, 5) > 0) break;  // standard input closed (or spoke): done
  }
  std::printf("alive\n");
  return 0;
}

int outlet_and_inlets(const std::string& name) {
  std::unique_ptr<navo::stream_outlet> outlet;
  try {
    outlet = std::make_unique<navo::stream_outlet>(navo::stream_info(name, "Test", 1, 100.0));
  } catch (const navo::error& e) {
    std::printf("the outlet threw: %s\n", e.what());
    return 0;
  }
  std::vector<navo::stream_info> found;
  try {
    found = navo::find_streams("name", name, 1, 10.0);
  } catch (const navo::error& e) {
    std::printf("find_streams threw: %s\n", e.what());
    return 0;
  }
  if (found.empty()) {
    std::printf("the outlet was not found\n");
    return 0;
  }
  std::vector<std::unique_ptr<navo::stream_inlet>> inlets;
  int failed = 0;
  for (int i = 0; i < 64; ++i) {
    try {
      inlets.push_back(std::make_unique<navo::stream_inlet>(found.front()));
      inlets.back()->open_stream(1.0);
    } catch (const navo::error& e) {
      if (failed++ == 0) std::printf("inlet %d threw: %s\n", i, e.what());
    }
  }
  for (int k = 0; k < 20; ++k) outlet->push_sample(std::vector<float>{static_cast<float>(k)});
  std::printf("%zu inlets, %d failed; alive\n", inlets.size(), failed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s outlets|produce|inlets NAME DESCRIPTOR_LIMIT\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::string name = argv[2];
  const rlimit limit{std::strtoul(argv[3], nullptr, 10), std::strtoul(argv[3], nullptr, 10)};
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    std::perror("setrlimit");
    return 2;
  }
  if (mode == "outlets") return open_outlets(name);
  if (mode == "produce") return produce(name);
  if (mode == "inlets") return outlet_and_inlets(name);
  return 2;
}
