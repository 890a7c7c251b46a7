// Opens outlets under a low descriptor limit until one fails, then shows the process lives on:
// the failure must be a navo::error from the constructor, never an abort inside the transport.
// Prints what happened; exits 0 only when an outlet threw and a new one opened after the
// others closed.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "navo/navo.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s NAME DESCRIPTOR_LIMIT\n", argv[0]);
    return 2;
  }
  const std::string name = argv[1];
  const rlimit limit{std::strtoul(argv[2], nullptr, 10), std::strtoul(argv[2], nullptr, 10)};
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    std::perror("setrlimit");
    return 2;
  }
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
