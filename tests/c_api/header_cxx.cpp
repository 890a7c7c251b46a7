// The C header used from C++: it compiles there and links with C linkage.

#include <navo/navo.h>

#include <navo/common.hpp>

#include <cstring>

extern "C" int cxx_declares(const char* name) {
  navo_streaminfo info = nullptr;
  if (navo_streaminfo_create(name, "Test", 2, 10.0, NAVO_INT16, nullptr, &info) != NAVO_OK) {
    return 0;
  }
  const bool ok = std::strcmp(navo_streaminfo_name(info), name) == 0 &&
                  navo_streaminfo_channel_format(info) == NAVO_INT16 &&
                  navo_streaminfo_channel_bytes(info) == 2 && navo_format_width(NAVO_INT64) == 8 &&
                  navo_format_width(NAVO_STRING) == 0 &&
                  navo_protocol_version() == navo::protocol_version;
  navo_streaminfo_destroy(info);
  return ok ? 1 : 0;
}
