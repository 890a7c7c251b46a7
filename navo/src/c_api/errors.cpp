/*
 * Keeps one failure code and message per thread and turns C++ exceptions into the result codes of
 * the C interface. The fail overloads, fail_current and null_argument write that record;
 * navo_last_error and navo_last_error_code read it. A successful call does not reset it here, so a
 * caller looks at the call's own result first and at the record only after a failure. The
 * remaining functions pass clock, version and format queries on to the C++ library, and pair
 * malloc with free for strings given to C callers.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "c_api/guard.hpp"
#include "navo/clock.hpp"
#include "navo/common.hpp"
#include "navo/error.hpp"

namespace navo::c_api {

namespace {

// The last failure per thread. The message is kept in a fixed buffer, so that recording an
// out-of-memory failure cannot itself need memory.
struct last_error_t {
  std::int32_t code = NAVO_OK;
  char message[512] = "";
};
thread_local last_error_t last_error;

}  // namespace

std::int32_t fail(std::int32_t code, const char* message) noexcept {
  last_error.code = code;
  // strncpy adds no terminator when the text fills the limit, so the last byte is set separately:
  // of a 600-character message, 511 characters and the terminator are kept.
  std::strncpy(last_error.message, message, sizeof last_error.message - 1);
  last_error.message[sizeof last_error.message - 1] = '\0';
  return code;
}

std::int32_t fail(std::int32_t code, const std::string& message) noexcept {
  return fail(code, message.c_str());
}

std::int32_t fail_current(const char* where) noexcept {
  // The most derived classes come first.
  try {
    // Rethrows the exception that the caller's catch block is handling, so that the typed handlers
    // below can sort it. With no exception being handled, a bare throw ends in std::terminate.
    throw;
  } catch (const navo::timeout_error& e) {
    return fail(NAVO_E_TIMEOUT, e.what());
  } catch (const navo::lost_error& e) {
    return fail(NAVO_E_LOST, e.what());
  } catch (const navo::config_error& e) {
    return fail(NAVO_E_CONFIG, e.what());
  } catch (const std::invalid_argument& e) {
    return fail(NAVO_E_ARGUMENT, e.what());
  } catch (const std::bad_alloc&) {
    return fail(NAVO_E_NOMEM, "navo: out of memory");
  } catch (const std::exception& e) {
    return fail(NAVO_E_FAILURE, e.what());
  } catch (...) {
    // Something that is not a std::exception carries no what(), so the message names the entry
    // point instead, as "navo_inlet_create: unknown failure".
    last_error.code = NAVO_E_FAILURE;
    std::snprintf(last_error.message, sizeof last_error.message, "%s: unknown failure", where);
    return NAVO_E_FAILURE;
  }
}

std::int32_t null_argument(const char* where, const char* argument) noexcept {
  last_error.code = NAVO_E_ARGUMENT;
  std::snprintf(last_error.message, sizeof last_error.message, "%s: %s is NULL", where, argument);
  return NAVO_E_ARGUMENT;
}

char* copy_string(const std::string& text) {
  // The extra byte is for the terminator, so even an empty text yields a real one-byte block and
  // null is left to mean failure.
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) throw std::bad_alloc();
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

}  // namespace navo::c_api

extern "C" {

const char* navo_last_error(void) {
  // Points into this thread's own buffer: the text is "" before the first failure, is overwritten
  // by the next one on this thread, and must not be read after the thread ends.
  return navo::c_api::last_error.message;
}

int32_t navo_last_error_code(void) {
  return navo::c_api::last_error.code;
}

const char* navo_result_name(int32_t code) {
  switch (code) {
    case NAVO_OK:
      return "NAVO_OK";
    case NAVO_E_TIMEOUT:
      return "NAVO_E_TIMEOUT";
    case NAVO_E_LOST:
      return "NAVO_E_LOST";
    case NAVO_E_ARGUMENT:
      return "NAVO_E_ARGUMENT";
    case NAVO_E_CONFIG:
      return "NAVO_E_CONFIG";
    case NAVO_E_NOMEM:
      return "NAVO_E_NOMEM";
    case NAVO_E_FAILURE:
      return "NAVO_E_FAILURE";
    default:
      return "unknown";
  }
}

void navo_free(void* memory) {
  // Matches the malloc in copy_string; free accepts null.
  std::free(memory);
}

double navo_local_clock(void) {
  return navo::local_clock();
}

const char* navo_library_version(void) {
  return navo::library_version();
}

int32_t navo_protocol_version(void) {
  return navo::protocol_version;
}

const char* navo_format_name(int32_t channel_format) {
  return navo::format_name(static_cast<navo::channel_format_t>(channel_format));
}

int32_t navo_format_width(int32_t channel_format) {
  return navo::format_width(static_cast<navo::channel_format_t>(channel_format));
}

}  // extern "C"
