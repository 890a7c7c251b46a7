#pragma once

// The boundary of the C interface: every exception becomes a result code and this thread's
// last error, and the handles are plain structs around the C++ objects.

#include <cstdint>
#include <string>

#include "navo/inlet.hpp"
#include "navo/navo.h"
#include "navo/outlet.hpp"
#include "navo/stream_info.hpp"

struct navo_streaminfo_struct {
  navo::stream_info info;
};
struct navo_outlet_struct {
  navo::stream_outlet outlet;
};
struct navo_inlet_struct {
  navo::stream_inlet inlet;
};

// The boundary's functions are exported (NAVO_API) though no public header declares them:
// libnavo_recorder's C calls (navo/recorder.h) cross the same boundary and report through the
// same last error of the thread, which lives in libnavo.
namespace navo::c_api {

// Records code and message as this thread's last error and returns code.
NAVO_API std::int32_t fail(std::int32_t code, const char* message) noexcept;
NAVO_API std::int32_t fail(std::int32_t code, const std::string& message) noexcept;

// Maps the exception being handled to its result code and records it; call only in a catch.
NAVO_API std::int32_t fail_current(const char* where) noexcept;

// Runs body and returns what it returns, or the failure code of whatever it throws.
template <class Body>
auto guarded(const char* where, Body&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    return static_cast<decltype(body())>(fail_current(where));
  }
}

// Returns NAVO_E_ARGUMENT naming the NULL argument, as "navo_outlet_create: info is NULL".
NAVO_API std::int32_t null_argument(const char* where, const char* argument) noexcept;

// Returns a copy of text made with malloc (released by navo_free), or throws std::bad_alloc.
NAVO_API char* copy_string(const std::string& text);

}  // namespace navo::c_api
