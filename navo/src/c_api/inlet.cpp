// Consuming, for the C interface.

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "c_api/guard.hpp"
#include "navo/error.hpp"

namespace {

using navo::c_api::guarded;
using navo::c_api::null_argument;

// Shared by both pull templates, and counts values rather than samples: 3 elements against 8
// channels reads "the buffer holds 3 values, the stream has 8" after the name of the call.
int32_t buffer_too_short(const char* where, std::size_t elements, std::int32_t channels) {
  return navo::c_api::fail(NAVO_E_ARGUMENT,
                           std::string(where) + ": the buffer holds " + std::to_string(elements) +
                               " values, the stream has " + std::to_string(channels));
}

// Pulls one sample into out (at least the channel count); returns its stamp or 0.0.
template <class T>
double pull_into(navo::stream_inlet& inlet, T* out, double timeout) {
  return inlet.pull_sample(out, inlet.channel_count(), timeout);
}
// Chosen over the template when the buffer is char**, because overload resolution prefers a
// non-template function on an equal match. The strings go through std::string first and become
// malloc copies after that.
double pull_into(navo::stream_inlet& inlet, char** out, double timeout) {
  std::vector<std::string> values;
  const double stamp = inlet.pull_sample(values, timeout);
  // A stamp of 0.0 means no sample came, so out is left untouched and holds no new pointers to
  // free.
  if (stamp == 0.0) return stamp;
  // Every copy is made before any is handed out, so a failure leaks nothing.
  std::vector<char*> copies;
  try {
    for (const auto& v : values) copies.push_back(navo::c_api::copy_string(v));
  } catch (...) {
    for (char* c : copies) navo_free(c);
    throw;
  }
  // Ownership passes to the caller here, who releases the strings with navo_free; the vector frees
  // just its own array of pointers.
  std::copy(copies.begin(), copies.end(), out);
  return stamp;
}

// Returns 1 with a sample in buffer, 0 when none came within timeout, or the failure code.
// Argument checks run before guarded, and whatever the pull throws is turned into a code inside
// it.
template <class T>
std::int32_t pull_sample(const char* where, navo_inlet inlet, T* buffer,
                         std::size_t buffer_elements, double timeout, double* timestamp) {
  // Cleared ahead of the checks, so a caller that reads the stamp after a failure or a timeout
  // finds 0.0 and not an old value.
  if (timestamp != nullptr) *timestamp = 0.0;
  if (inlet == nullptr) return null_argument(where, "inlet");
  if (buffer == nullptr) return null_argument(where, "buffer");
  const std::int32_t channels = inlet->inlet.channel_count();
  if (buffer_elements < static_cast<std::size_t>(channels)) {
    return buffer_too_short(where, buffer_elements, channels);
  }
  return guarded(where, [&] {
    const double stamp = pull_into(inlet->inlet, buffer, timeout);
    if (timestamp != nullptr) *timestamp = stamp;
    return stamp == 0.0 ? 0 : 1;
  });
}

// Returns how many whole samples were written, which may be fewer than fit, or the failure code.
// Stamps are optional: with a null timestamps, timestamp_elements is ignored and the stamps are
// dropped.
template <class T>
std::int32_t pull_chunk(const char* where, navo_inlet inlet, T* buffer, std::size_t buffer_elements,
                        double* timestamps, std::size_t timestamp_elements, double timeout) {
  if (inlet == nullptr) return null_argument(where, "inlet");
  if (buffer == nullptr) return null_argument(where, "buffer");
  const std::int32_t channels = inlet->inlet.channel_count();
  // Division rounds down, so a partial sample is never written: 10 elements at 4 channels give
  // room for 2, and the last 2 elements stay unused. With space for one stamp the next line lowers
  // that to 1.
  std::size_t room = buffer_elements / static_cast<std::size_t>(channels);
  if (timestamps != nullptr) room = std::min(room, timestamp_elements);
  // The count is returned as a 32-bit integer, so this cap keeps the final cast from overflowing.
  room = std::min<std::size_t>(room, std::numeric_limits<std::int32_t>::max());
  // An empty stamp array gets its own message, since blaming the value buffer alone would mislead
  // a caller whose buffer is large enough.
  if (room == 0 && timestamps != nullptr && timestamp_elements == 0) {
    return navo::c_api::fail(NAVO_E_ARGUMENT, std::string(where) + ": the buffer holds " +
                                                  std::to_string(buffer_elements) +
                                                  " values and 0 stamps; a sample has " +
                                                  std::to_string(channels) + " channels");
  }
  if (room == 0) return buffer_too_short(where, buffer_elements, channels);
  // Declared outside the try block so that the handler can still see how many samples were
  // completed before the stream ended.
  std::size_t got = 0;
  return guarded(where, [&] {
    try {
      // Only the first sample is waited for; the rest are the ones already there.
      for (; got < room; ++got) {
        // Sample number got starts at element got * channels: with 4 channels, the third sample
        // (got = 2) starts at element 8.
        const double stamp =
            pull_into(inlet->inlet, buffer + got * static_cast<std::size_t>(channels),
                      got == 0 ? timeout : 0.0);
        if (stamp == 0.0) break;
        if (timestamps != nullptr) timestamps[got] = stamp;
      }
    } catch (const navo::lost_error& e) {
      // The samples pulled before the end are handed out; the next call reports the end,
      // naming the call made rather than the inlet's own pull_sample.
      if (got == 0) {
        const std::string message = e.what(), inner = "navo: pull_sample: ";
        // rfind with position 0 tests for a prefix. A message that starts otherwise is rethrown
        // unchanged; "navo: pull_sample: x" becomes "navo: pull_chunk: x".
        if (message.rfind(inner, 0) != 0) throw;
        throw navo::lost_error("navo: pull_chunk: " + message.substr(inner.size()));
      }
    }
    return static_cast<std::int32_t>(got);
  });
}

}  // namespace

extern "C" {

// On success the caller owns *out and ends it with navo_inlet_destroy. *out is cleared before info
// is checked, so a failed call leaves it NULL; any nonzero recover counts as true.
int32_t navo_inlet_create(navo_streaminfo info, int32_t max_buffered, int32_t recover,
                          navo_inlet* out) {
  const char* where = "navo_inlet_create";
  if (out == nullptr) return null_argument(where, "out");
  *out = nullptr;
  if (info == nullptr) return null_argument(where, "info");
  return guarded(where, [&] {
    *out = new navo_inlet_struct{navo::stream_inlet(info->info, max_buffered, recover != 0)};
    return NAVO_OK;
  });
}

// Works as navo_inlet_create does, with a choice of history. since is read only for
// NAVO_HISTORY_SINCE and ignored in the other modes.
int32_t navo_inlet_create_with_history(navo_streaminfo info, int32_t max_buffered, int32_t recover,
                                       int32_t history, double since, navo_inlet* out) {
  const char* where = "navo_inlet_create_with_history";
  if (out == nullptr) return null_argument(where, "out");
  *out = nullptr;
  if (info == nullptr) return null_argument(where, "info");
  return guarded(where, [&] {
    navo::history ask = navo::history::none();
    if (history == NAVO_HISTORY_ALL) {
      ask = navo::history::all();
    } else if (history == NAVO_HISTORY_SINCE) {
      // Rejects NaN and both infinities. The throw stays inside guarded, so the C caller sees a
      // result code and the thread's last error.
      if (!std::isfinite(since)) {
        throw std::invalid_argument("navo: stream_inlet: the history's start must be finite");
      }
      ask = navo::history::since(since);
    } else if (history != NAVO_HISTORY_NONE) {
      // NAVO_HISTORY_NONE needs no branch of its own because ask already starts as none; just
      // unknown values reach this throw.
      throw std::invalid_argument(
          "navo: stream_inlet: history must be NAVO_HISTORY_NONE, "
          "NAVO_HISTORY_ALL or NAVO_HISTORY_SINCE, got " +
          std::to_string(history));
    }
    *out = new navo_inlet_struct{navo::stream_inlet(info->info, max_buffered, recover != 0, ask)};
    return NAVO_OK;
  });
}

void navo_inlet_destroy(navo_inlet inlet) {
  // Deleting a null pointer does nothing, so NULL is accepted. Destroying the struct destroys the
  // inlet it holds, and the handle must not be used afterwards.
  delete inlet;
}

// The new handle holds its own stream_info, separate from the inlet, so it remains usable after
// the inlet is destroyed.
int32_t navo_inlet_info(navo_inlet inlet, double timeout, navo_streaminfo* out) {
  const char* where = "navo_inlet_info";
  if (out == nullptr) return null_argument(where, "out");
  *out = nullptr;
  if (inlet == nullptr) return null_argument(where, "inlet");
  return guarded(where, [&] {
    *out = new navo_streaminfo_struct{inlet->inlet.info(timeout)};
    return NAVO_OK;
  });
}

int32_t navo_inlet_open_stream(navo_inlet inlet, double timeout) {
  const char* where = "navo_inlet_open_stream";
  if (inlet == nullptr) return null_argument(where, "inlet");
  return guarded(where, [&] {
    inlet->inlet.open_stream(timeout);
    return NAVO_OK;
  });
}

int32_t navo_inlet_close_stream(navo_inlet inlet) {
  const char* where = "navo_inlet_close_stream";
  if (inlet == nullptr) return null_argument(where, "inlet");
  return guarded(where, [&] {
    inlet->inlet.close_stream();
    return NAVO_OK;
  });
}

// *offset is written only on success; a failure leaves the caller's value as it was.
int32_t navo_inlet_time_correction(navo_inlet inlet, double timeout, double* offset) {
  const char* where = "navo_inlet_time_correction";
  if (inlet == nullptr) return null_argument(where, "inlet");
  if (offset == nullptr) return null_argument(where, "offset");
  return guarded(where, [&] {
    *offset = inlet->inlet.time_correction(timeout);
    return NAVO_OK;
  });
}

// Defines the sample and chunk calls for one value type. The suffix is also turned into text, so
// errors name the exact call: f gives "navo_inlet_pull_sample_f". T is deduced from the buffer's
// type.
#define NAVO_INLET_PULL(suffix, type)                                                              \
  int32_t navo_inlet_pull_sample_##suffix(navo_inlet inlet, type* buffer, size_t buffer_elements,  \
                                          double timeout, double* timestamp) {                     \
    return pull_sample("navo_inlet_pull_sample_" #suffix, inlet, buffer, buffer_elements, timeout, \
                       timestamp);                                                                 \
  }                                                                                                \
  int32_t navo_inlet_pull_chunk_##suffix(navo_inlet inlet, type* buffer, size_t buffer_elements,   \
                                         double* timestamps, size_t timestamp_elements,            \
                                         double timeout) {                                         \
    return pull_chunk("navo_inlet_pull_chunk_" #suffix, inlet, buffer, buffer_elements,            \
                      timestamps, timestamp_elements, timeout);                                    \
  }

// The str pair passes char** buffers and so takes the text overload of pull_into; the numeric ones
// use the template.
NAVO_INLET_PULL(f, float)
NAVO_INLET_PULL(d, double)
NAVO_INLET_PULL(i32, int32_t)
NAVO_INLET_PULL(i16, int16_t)
NAVO_INLET_PULL(i8, int8_t)
NAVO_INLET_PULL(i64, int64_t)
NAVO_INLET_PULL(str, char*)
#undef NAVO_INLET_PULL

int64_t navo_inlet_samples_available(navo_inlet inlet) {
  const char* where = "navo_inlet_samples_available";
  if (inlet == nullptr) return null_argument(where, "inlet");
  // The cast sets guarded's return type to 64 bits, so a count and a failure code travel through
  // the same result.
  return guarded(where, [&] { return static_cast<int64_t>(inlet->inlet.samples_available()); });
}

int64_t navo_inlet_lost_samples(navo_inlet inlet) {
  const char* where = "navo_inlet_lost_samples";
  if (inlet == nullptr) return null_argument(where, "inlet");
  return guarded(where, [&] { return static_cast<int64_t>(inlet->inlet.lost_samples()); });
}

int64_t navo_inlet_missed_before_first(navo_inlet inlet) {
  const char* where = "navo_inlet_missed_before_first";
  if (inlet == nullptr) return null_argument(where, "inlet");
  return guarded(where, [&] { return static_cast<int64_t>(inlet->inlet.missed_before_first()); });
}

// Three outcomes share the result: 1 when ended, 0 when not, otherwise the failure code, so
// testing for nonzero alone would mix up the first and the last.
int32_t navo_inlet_ended(navo_inlet inlet) {
  const char* where = "navo_inlet_ended";
  if (inlet == nullptr) return null_argument(where, "inlet");
  return guarded(where, [&] { return inlet->inlet.ended() ? 1 : 0; });
}

int64_t navo_inlet_recoveries(navo_inlet inlet) {
  const char* where = "navo_inlet_recoveries";
  if (inlet == nullptr) return null_argument(where, "inlet");
  return guarded(where, [&] { return static_cast<int64_t>(inlet->inlet.recoveries()); });
}

// Returns a malloc copy for the caller to release with navo_free, or NULL on failure. guarded
// cannot serve here, as it casts an integer code to the body's return type, which is a pointer.
char* navo_inlet_outlet_uid(navo_inlet inlet) {
  const char* where = "navo_inlet_outlet_uid";
  if (inlet == nullptr) {
    // Called to record the last error; the code it returns has no place in a pointer result.
    null_argument(where, "inlet");
    return nullptr;
  }
  try {
    return navo::c_api::copy_string(inlet->inlet.outlet_uid());
  } catch (...) {
    navo::c_api::fail_current(where);
    return nullptr;
  }
}

int32_t navo_inlet_channel_count(navo_inlet inlet) {
  // A null handle gives 0 and records no error. A declared stream has at least one channel, so 0
  // cannot be mistaken for a real count.
  return inlet == nullptr ? 0 : inlet->inlet.channel_count();
}

}  // extern "C"
