/*
 * Wraps the library's outlets and inlets for Python, converting between Python values and flat
 * buffers laid out sample after sample. Both wrappers share a closable base that owns the library
 * object and hands each call its own reference. They remember the stream's format and channel
 * count at construction, and with_channel_type uses the format to pick the element type a call is
 * compiled for. Pushes check the shape of their input before passing it on, while blocking calls
 * go through the waiting helpers, which hand them the timeout in slices.
 */
#pragma once

// Outlets and inlets as Python holds them: closable from any thread, moving samples between
// numpy arrays (lists of str for text) and the library without a Python loop per sample.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "navo/navo.hpp"
#include "values.hpp"
#include "waiting.hpp"

namespace navo_python {

namespace py = pybind11;

// Calls hold their own reference, so close() from another thread never pulls the object out
// from under a call that waits with the GIL released.
template <class T>
class closable {
 public:
  // what is stored as a pointer, not copied, so it must be a string that lives as long as the
  // object, such as a literal.
  explicit closable(std::shared_ptr<T> object, const char* what)
      : object_(std::move(object)), what_(what) {}
  // Returns a copy of the shared pointer. Callers keep it in a local for the whole call, and that
  // copy keeps the object alive if close() runs meanwhile.
  std::shared_ptr<T> get() const {
    if (!object_) throw py::value_error(std::string("navo: the ") + what_ + " is closed");
    return object_;
  }
  void close() {
    // Moving out empties object_ while the GIL is still held, so later calls see a closed object
    // at once. A second close() moves out null and does nothing more.
    std::shared_ptr<T> last = std::move(object_);
    py::gil_scoped_release release;  // ending a stream may take a moment
    // The explicit reset is needed: locals are destroyed in reverse order, so without it the GIL
    // would be taken back before last let go of the stream. If another call still holds a
    // reference, the stream ends when that call drops it.
    last.reset();
  }
  bool closed() const { return !object_; }

 private:
  std::shared_ptr<T> object_;
  const char* what_;
};

// Sends samples given as Python values. Each push takes its reference with get() first, so a
// closed outlet is reported before any values are converted.
class outlet : public closable<navo::stream_outlet> {
 public:
  outlet(const navo::stream_info& info, std::int32_t chunk_size, std::int32_t max_buffered,
         const py::object& history_seconds, const py::object& history_bytes)
      : closable(std::make_shared<navo::stream_outlet>(info, chunk_size, max_buffered,
                                                       limit(history_seconds, history_bytes)),
                 "outlet"),
        format_(info.channel_format()),
        channels_(info.channel_count()) {}

  void push_sample(const py::object& values, double timestamp, bool pushthrough) {
    auto out = get();
    // Only the type of zero matters: it selects the text or the numeric branch at compile time,
    // and its value is not used.
    navo::with_channel_type(format_, [&](auto zero) {
      using T = decltype(zero);
      if constexpr (std::is_same_v<T, std::string>) {
        const auto text = to_text(values, "push_sample");
        check_count("push_sample", text.size());
        out->push_sample(text, timestamp, pushthrough);
      } else {
        const auto array = to_array<T>(values, "push_sample");
        if (array.ndim() != 1) {
          throw py::value_error("navo: push_sample: a sample is a list or a 1-D array of " +
                                std::to_string(channels_) + " values");
        }
        // The numeric push below gets a bare pointer without a length, so a count that differs
        // from the channel count must be refused here.
        check_count("push_sample", static_cast<std::size_t>(array.shape(0)));
        out->push_sample(array.data(), timestamp, pushthrough);
      }
    });
  }

  void push_chunk(const py::object& samples, const py::object& timestamp, bool pushthrough) {
    auto out = get();
    navo::with_channel_type(format_, [&](auto zero) {
      using T = decltype(zero);
      // Samples are laid end to end: with 2 channels, the rows (a, b) and (c, d) become a, b, c, d
      // with count 2.
      std::vector<T> flat;
      std::size_t count = 0;
      if constexpr (std::is_same_v<T, std::string>) {
        for (const auto& item : samples.cast<py::sequence>()) {
          const auto row = to_text(py::reinterpret_borrow<py::object>(item), "push_chunk");
          check_count("push_chunk", row.size());
          flat.insert(flat.end(), row.begin(), row.end());
          ++count;
        }
      } else {
        const auto array = to_array<T>(samples, "push_chunk");
        // An empty list converts to a 1-D array and is refused here, so an empty numeric chunk
        // needs the shape (0, channels). An empty text list simply gives count 0.
        if (array.ndim() != 2) {
          throw py::value_error("navo: push_chunk: a chunk is a 2-D array, samples x " +
                                std::to_string(channels_) + " channels");
        }
        check_count("push_chunk", static_cast<std::size_t>(array.shape(1)));
        count = static_cast<std::size_t>(array.shape(0));
        // A plain copy of the memory is enough because to_array returns a C-ordered array, whose
        // rows already follow one another.
        flat.assign(array.data(), array.data() + array.size());
      }
      // A single number goes to the library as one stamp for the whole chunk. Anything else must
      // convert to a list with one stamp per sample.
      if (py::isinstance<py::float_>(timestamp) || py::isinstance<py::int_>(timestamp)) {
        out->push_chunk_multiplexed(flat, timestamp.cast<double>(), pushthrough);
        return;
      }
      const auto stamps = timestamp.cast<std::vector<double>>();
      if (stamps.size() != count) {
        throw py::value_error("navo: push_chunk: " + std::to_string(stamps.size()) +
                              " time stamps for " + std::to_string(count) + " samples");
      }
      out->push_chunk_multiplexed(flat, stamps, pushthrough);
    });
  }

  // The lambda yields either true or nothing, so whether the optional holds a value is the answer,
  // and a timeout gives false.
  bool wait_for_consumers(double timeout) {
    auto out = get();
    return wait_in_slices<bool>(timeout,
                                [&](double slice) -> std::optional<bool> {
                                  if (out->wait_for_consumers(slice)) return true;
                                  return std::nullopt;
                                })
        .has_value();
  }

 private:
  // The values of a text stream: a sequence of str.
  std::vector<std::string> to_text(const py::object& values, const char* call) const {
    std::vector<std::string> text;
    for (const auto& item : values.cast<py::sequence>()) {
      // Each item is checked because the cast below would also accept bytes.
      if (!py::isinstance<py::str>(item)) throw mixed(call);
      text.push_back(item.cast<std::string>());
    }
    return text;
  }
  // The values of a numeric stream as a C-ordered array of its type (converted if need be).
  template <class T>
  py::array_t<T> to_array(const py::object& values, const char* call) const {
    if (py::isinstance<py::str>(values)) throw mixed(call);
    // forcecast permits lossy conversion, so 2.7 pushed to an integer stream becomes 2. On failure
    // ensure clears the Python error and returns an empty handle, which the next check turns into
    // a ValueError.
    auto array = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(values);
    if (!array) {
      throw py::value_error(std::string("navo: ") + call + ": the values do not convert to " +
                            navo::format_name(format_) + "; text and numbers do not mix");
    }
    return array;
  }
  // Returns the exception instead of throwing it, so the throw stays visible where it happens.
  py::value_error mixed(const char* call) const {
    return py::value_error(std::string("navo: ") + call +
                           ": text and numbers do not mix; the stream's format is " +
                           navo::format_name(format_));
  }
  void check_count(const char* call, std::size_t count) const {
    if (count != static_cast<std::size_t>(channels_)) {
      throw py::value_error(std::string("navo: ") + call + ": a sample of " +
                            std::to_string(count) + " values for a stream of " +
                            std::to_string(channels_) + " channels");
    }
  }
  // None leaves a bound to the settings.
  static navo::history_limit limit(const py::object& seconds, const py::object& bytes) {
    // This runs while the base class is being constructed, before format_ and channels_ are set,
    // so it is static and may not use them.
    navo::history_limit keep;
    if (!seconds.is_none()) keep.seconds = seconds.cast<double>();
    if (!bytes.is_none()) keep.bytes = bytes.cast<std::int64_t>();
    return keep;
  }

  // Copied from the info at construction, so the checks and messages do not have to ask the
  // library object.
  navo::channel_format_t format_;
  std::int32_t channels_;
};

// Returns what history=... asks for: None nothing, "all" everything kept, a number the kept
// samples stamped from then on.
inline navo::history history_asked(const py::object& history) {
  if (history.is_none()) return navo::history::none();
  if (py::isinstance<py::str>(history)) {
    // Any other string falls through to the error at the end.
    if (history.cast<std::string>() == "all") return navo::history::all();
  } else if (py::isinstance<py::float_>(history) || py::isinstance<py::int_>(history)) {
    // In Python a bool is also an int, so without this test True would be taken as the time stamp
    // 1.0.
    if (!py::isinstance<py::bool_>(history)) return navo::history::since(history.cast<double>());
  }
  throw py::value_error("navo: StreamInlet: history must be None, \"all\" or a time stamp, got " +
                        py::repr(history).cast<std::string>());
}

// Returns a library message about `from` as one about `to`: "navo: pull_sample: ..." becomes
// "navo: pull_chunk: ...".
inline std::string renamed_call(const std::string& message, const std::string& from,
                                const std::string& to) {
  const std::string prefix = "navo: " + from + ": ";
  // rfind with position 0 tests only the start of the message. One that does not begin with the
  // prefix is returned unchanged.
  return message.rfind(prefix, 0) == 0 ? "navo: " + to + ": " + message.substr(prefix.size())
                                       : message;
}

// Receives samples as Python values. pull_sample returns one sample or a pair of None, while
// pull_chunk returns whatever is ready, possibly empty arrays.
class inlet : public closable<navo::stream_inlet> {
 public:
  inlet(const navo::stream_info& info, std::int32_t max_buffered, bool recover,
        const py::object& history)
      : closable(std::make_shared<navo::stream_inlet>(info, max_buffered, recover,
                                                      history_asked(history)),
                 "inlet"),
        format_(info.channel_format()),
        channels_(info.channel_count()) {}

  py::tuple pull_sample(double timeout) {
    auto in = get();
    return navo::with_channel_type(format_, [&](auto zero) -> py::tuple {
      using T = decltype(zero);
      std::vector<T> values(static_cast<std::size_t>(channels_));
      const auto stamp =
          wait_in_slices<double>(timeout, [&](double slice) -> std::optional<double> {
            const double s = in->pull_sample(values, slice);
            // A stamp of 0.0 means that no sample came within this slice, so the wait goes on
            // until the timeout is used up.
            if (s == 0.0) return std::nullopt;
            return s;
          });
      if (!stamp) return py::make_tuple(py::none(), py::none());
      if constexpr (std::is_same_v<T, std::string>) {
        return py::make_tuple(py::cast(values), *stamp);
      } else {
        // The array is built without a base object, so NumPy copies the values and the local
        // vector can go away.
        return py::make_tuple(py::array_t<T>(values.size(), values.data()), *stamp);
      }
    });
  }

  py::tuple pull_chunk(double timeout, std::int64_t max_samples) {
    // Checked before the cast to size_t further down, where a negative number would wrap to a huge
    // one.
    if (max_samples < 1) {
      throw py::value_error("navo: pull_chunk: max_samples must be at least 1, got " +
                            std::to_string(max_samples));
    }
    auto in = get();
    const auto width = static_cast<std::size_t>(channels_);
    return navo::with_channel_type(format_, [&](auto zero) -> py::tuple {
      using T = decltype(zero);
      // Samples go straight into a buffer this thread reuses from call to call, so a call
      // costs no allocation but the arrays it returns.
      static thread_local std::vector<T> values;
      // There is one pair of buffers per thread and element type, shared by all inlets used there.
      // Rows from earlier calls stay behind, so only the first got samples are valid.
      static thread_local std::vector<double> stamps;
      // The buffer holds what waits now (at least 1024), not a max_samples that may be huge.
      const auto room = std::min(static_cast<std::size_t>(max_samples),
                                 std::max<std::size_t>(in->samples_available(), 1024));
      // Buffers grow but do not shrink. With max_samples 1000000 and 50 samples waiting, room is
      // 1024; with 5000 waiting it is 5000; with max_samples 10 it is 10.
      if (values.size() < room * width) values.resize(room * width);
      if (stamps.size() < room) stamps.resize(room);
      std::size_t got = 0;
      // Only the first sample is waited for; the rest are the ones that are already there.
      auto drain = [&](double slice) -> std::optional<bool> {
        try {
          // The first pull may wait for the slice and later ones use 0.0, so the loop ends once
          // the queue is empty or room is reached.
          for (double t = slice; got < room; t = 0.0) {
            // The offset counts values, not samples: with 8 channels and 3 samples already pulled,
            // the next one is written from index 24.
            const double s = in->pull_sample(values.data() + got * width, channels_, t);
            if (s == 0.0) break;
            stamps[got++] = s;
          }
        } catch (const navo::lost_error& e) {
          // Samples pulled before the end are handed out; the next call reports it, naming
          // the call made (the inlet names its own pull_sample).
          if (got == 0) throw navo::lost_error(renamed_call(e.what(), "pull_sample", "pull_chunk"));
        }
        // Nothing yet keeps the wait going, while even one sample ends it.
        if (got == 0) return std::nullopt;
        return true;
      };
      // drain touches no Python object, so it can run without the GIL. Its result is not needed
      // afterwards because got already holds the count.
      if (timeout > 0.0) {
        wait_in_slices<bool>(timeout, drain);
      } else {
        without_gil([&] { drain(0.0); });
      }
      // Copies the stamps out of the reused buffer, which the next call on this thread overwrites.
      // When nothing arrived this is an empty array, not None.
      py::array_t<double> stamp_array(static_cast<py::ssize_t>(got), stamps.data());
      if constexpr (std::is_same_v<T, std::string>) {
        py::list rows;
        for (std::size_t i = 0; i < got; ++i) {
          py::list row;
          for (std::size_t c = 0; c < width; ++c) row.append(py::str(values[i * width + c]));
          rows.append(row);
        }
        return py::make_tuple(rows, stamp_array);
      } else {
        py::array_t<T> array({static_cast<py::ssize_t>(got), static_cast<py::ssize_t>(width)});
        // Both sides hold rows one after another, so one copy does it: 3 samples of 2 four-byte
        // channels are 24 bytes.
        if (got > 0) std::memcpy(array.mutable_data(), values.data(), got * width * sizeof(T));
        return py::make_tuple(array, stamp_array);
      }
    });
  }

  navo::stream_info info(double timeout) {
    auto in = get();
    return wait_or_throw<navo::stream_info>(timeout, [&](double s) { return in->info(s); });
  }
  void open_stream(double timeout) {
    auto in = get();
    // open_stream gives no value to pass on, so the lambda returns true to give the wait a result.
    wait_or_throw<bool>(timeout, [&](double s) {
      in->open_stream(s);
      return true;
    });
  }
  double time_correction(double timeout) {
    auto in = get();
    return wait_or_throw<double>(timeout, [&](double s) { return in->time_correction(s); });
  }

  // Reads the stored format without get(), so it still works after close().
  navo::channel_format_t format() const { return format_; }

 private:
  navo::channel_format_t format_;
  std::int32_t channels_;
};

}  // namespace navo_python
