// Producing, for the C interface.

#include <string>
#include <vector>

#include "c_api/guard.hpp"

namespace {

using navo::c_api::guarded;
using navo::c_api::null_argument;

// Text arrives as C strings; the stream takes std::string.
template <class T>
std::vector<T> to_values(const T* data, std::size_t count) {
  // Copies the caller's array, so the push never holds the C pointer. A null data with a count of
  // 0 gives an empty vector.
  return std::vector<T>(data, data + count);
}
// Preferred over the template for text because, when both match exactly, a non-template overload
// wins. The result is a vector of std::string, not of pointers.
std::vector<std::string> to_values(const char* const* data, std::size_t count) {
  std::vector<std::string> values;
  values.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Building a std::string from a null pointer is undefined, so a null entry is refused by its
    // index before it is reached.
    if (data[i] == nullptr)
      throw std::invalid_argument("navo: push_sample: text value " + std::to_string(i) +
                                  " is NULL");
    values.emplace_back(data[i]);
  }
  return values;
}

// Pushes exactly one sample: the number of values must equal the outlet's channel count. With 8
// channels, 7 values are refused before anything is converted or pushed.
template <class T>
std::int32_t push_sample(const char* where, navo_outlet outlet, const T* data,
                         std::size_t data_elements, double timestamp, std::int32_t pushthrough) {
  if (outlet == nullptr) return null_argument(where, "outlet");
  if (data == nullptr && data_elements > 0) return null_argument(where, "data");
  // Whatever can throw, from the copy in to_values to the push, stays inside the lambda, so
  // guarded sees it before control returns to C.
  return guarded(where, [&] {
    const auto channels = static_cast<std::size_t>(outlet->outlet.channel_count());
    if (data_elements != channels) {
      throw std::invalid_argument("navo: push_sample: " + std::to_string(data_elements) +
                                  " values do not make whole samples of " +
                                  std::to_string(channels) + " channels");
    }
    outlet->outlet.push_sample(to_values(data, data_elements), timestamp, pushthrough != 0);
    return NAVO_OK;
  });
}

// Pushes any number of samples laid end to end, channel by channel. The values are stamped either
// from the timestamps array or, when that is null, from the single timestamp, which is otherwise
// ignored.
template <class T>
std::int32_t push_chunk(const char* where, navo_outlet outlet, const T* data,
                        std::size_t data_elements, const double* timestamps, double timestamp,
                        std::int32_t pushthrough) {
  if (outlet == nullptr) return null_argument(where, "outlet");
  // A null data is accepted only together with 0 elements, which makes an empty chunk.
  if (data == nullptr && data_elements > 0) return null_argument(where, "data");
  return guarded(where, [&] {
    auto values = to_values(data, data_elements);
    if (timestamps == nullptr) {
      outlet->outlet.push_chunk_multiplexed(values, timestamp, pushthrough != 0);
    } else {
      // One stamp per whole sample; a partial sample is refused by the push itself.
      const auto channels = static_cast<std::size_t>(outlet->outlet.channel_count());
      // The length of timestamps is not passed in; it follows from the data. For 12 values on 4
      // channels, 3 stamps are read, so the caller's array must hold at least 3. The division
      // rounds down, so 13 values also read 3.
      const std::vector<double> stamps(timestamps, timestamps + data_elements / channels);
      outlet->outlet.push_chunk_multiplexed(values, stamps, pushthrough != 0);
    }
    return NAVO_OK;
  });
}

}  // namespace

extern "C" {

int32_t navo_outlet_create(navo_streaminfo info, int32_t chunk_size, int32_t max_buffered,
                           navo_outlet* out) {
  const char* where = "navo_outlet_create";
  // Without out there is nowhere to put a handle, so it is checked first. It is then cleared
  // before the other checks, so the caller finds null there after a failure.
  if (out == nullptr) return null_argument(where, "out");
  *out = nullptr;
  if (info == nullptr) return null_argument(where, "info");
  return guarded(where, [&] {
    *out = new navo_outlet_struct{navo::stream_outlet(info->info, chunk_size, max_buffered)};
    return NAVO_OK;
  });
}

// As navo_outlet_create, with limits on the history. A negative limit leaves that field of keep at
// its default: -1 seconds with 1000000 bytes sets the byte limit alone, while 0 is passed on as a
// real limit.
int32_t navo_outlet_create_with_history(navo_streaminfo info, int32_t chunk_size,
                                        int32_t max_buffered, double history_seconds,
                                        int64_t history_bytes, navo_outlet* out) {
  const char* where = "navo_outlet_create_with_history";
  if (out == nullptr) return null_argument(where, "out");
  *out = nullptr;
  if (info == nullptr) return null_argument(where, "info");
  return guarded(where, [&] {
    navo::history_limit keep;
    // NaN is not negative: it reaches the outlet, which refuses it.
    if (!(history_seconds < 0.0)) keep.seconds = history_seconds;
    if (history_bytes >= 0) keep.bytes = history_bytes;
    *out = new navo_outlet_struct{navo::stream_outlet(info->info, chunk_size, max_buffered, keep)};
    return NAVO_OK;
  });
}

// Ends the ownership that the create functions gave the caller. A null handle is fine, since
// deleting null does nothing.
void navo_outlet_destroy(navo_outlet outlet) {
  delete outlet;
}

// Defines the sample and chunk functions for one value type. The suffix is pasted into the
// function name and also turned into the text given as where, so the two cannot drift apart.
#define NAVO_OUTLET_PUSH(suffix, type)                                                             \
  int32_t navo_outlet_push_sample_##suffix(navo_outlet outlet, const type* data,                   \
                                           size_t data_elements, double timestamp,                 \
                                           int32_t pushthrough) {                                  \
    return push_sample("navo_outlet_push_sample_" #suffix, outlet, data, data_elements, timestamp, \
                       pushthrough);                                                               \
  }                                                                                                \
  int32_t navo_outlet_push_chunk_##suffix(navo_outlet outlet, const type* data,                    \
                                          size_t data_elements, const double* timestamps,          \
                                          double timestamp, int32_t pushthrough) {                 \
    return push_chunk("navo_outlet_push_chunk_" #suffix, outlet, data, data_elements, timestamps,  \
                      timestamp, pushthrough);                                                     \
  }

// The type is pasted between const and an asterisk. That is why text is given as char* const: the
// parameter becomes const char* const*, which selects the std::string overload of to_values.
NAVO_OUTLET_PUSH(f, float)
NAVO_OUTLET_PUSH(d, double)
NAVO_OUTLET_PUSH(i32, int32_t)
NAVO_OUTLET_PUSH(i16, int16_t)
NAVO_OUTLET_PUSH(i8, int8_t)
NAVO_OUTLET_PUSH(i64, int64_t)
NAVO_OUTLET_PUSH(str, char* const)
#undef NAVO_OUTLET_PUSH

int32_t navo_outlet_have_consumers(navo_outlet outlet) {
  const char* where = "navo_outlet_have_consumers";
  if (outlet == nullptr) return null_argument(where, "outlet");
  // The bool becomes 1 or 0 and shares the return value with whatever null_argument or guarded
  // reports.
  return guarded(where, [&] { return outlet->outlet.have_consumers() ? 1 : 0; });
}

int32_t navo_outlet_wait_for_consumers(navo_outlet outlet, double timeout) {
  const char* where = "navo_outlet_wait_for_consumers";
  if (outlet == nullptr) return null_argument(where, "outlet");
  return guarded(where, [&] { return outlet->outlet.wait_for_consumers(timeout) ? 1 : 0; });
}

int32_t navo_outlet_channel_count(navo_outlet outlet) {
  // A null outlet gives 0 without going through null_argument, so no error is reported for it.
  return outlet == nullptr ? 0 : outlet->outlet.channel_count();
}

// Hands out a new stream info handle, which the caller releases with navo_streaminfo_destroy
// separately from the outlet.
int32_t navo_outlet_info(navo_outlet outlet, navo_streaminfo* out) {
  const char* where = "navo_outlet_info";
  if (out == nullptr) return null_argument(where, "out");
  *out = nullptr;
  if (outlet == nullptr) return null_argument(where, "outlet");
  return guarded(where, [&] {
    *out = new navo_streaminfo_struct{outlet->outlet.info()};
    return NAVO_OK;
  });
}

}  // extern "C"
