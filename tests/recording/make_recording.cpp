// Writes the recording the Python reader's tests read: one stream per channel format with
// values text loses easily, two clock offsets, and a loss. Usage: make_recording FILE
#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "recording/values.hpp"
#include "recording/writer.hpp"

namespace {

// Copies the elements' memory as it lies, in the byte order of the running machine: five floats
// give 20 bytes, five int64 values 40. T must be a plain number type; a vector of strings needs
// pack_text instead.
template <class T>
std::string raw(const std::vector<T>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

// Copies the bits instead of converting the number, which is what lets a NaN keep its sign and
// payload. Bits must be at least as wide as T, since sizeof v bytes are read from b.
template <class T, class Bits>
T from_bits(Bits b) {
  T v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_recording FILE\n";
    return 2;
  }
  recording::writer w(argv[1], true, {"fixture-host", "0.1.0", "make_recording", 100.0});
  const std::vector<float> f = {-0.0f, from_bits<float>(0x7fc12345u), from_bits<float>(0xff800001u),
                                std::numeric_limits<float>::infinity(), 1.5f};
  const std::vector<double> d = {-0.0, from_bits<double>(0xfff80000deadbeefull),
                                 -std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::denorm_min(), 0.1};
  const std::vector<std::int8_t> i8 = {-128, 127, 0, -1, 1};
  const std::vector<std::int16_t> i16 = {-32768, 32767, 0, -1, 1};
  const std::vector<std::int32_t> i32 = {INT32_MIN, INT32_MAX, 0, -1, 1};
  const std::vector<std::int64_t> i64 = {INT64_MIN, INT64_MAX, 0, -1, 1};
  const std::vector<std::string> text = {"", "a,b", "line\nbreak", "\xc3\xbc",
                                         std::string("\0z", 2)};
  // Each list holds five values, one per channel, to match the 5 given to add_stream. Tests
  // address these streams by number in SQL, such as stream_id = 3 for int8, so the order matters.
  const std::pair<const char*, std::string> streams[] = {{"float32", raw(f)},
                                                         {"double64", raw(d)},
                                                         {"int8", raw(i8)},
                                                         {"int16", raw(i16)},
                                                         {"int32", raw(i32)},
                                                         {"int64", raw(i64)},
                                                         {"string", recording::pack_text(text)}};
  for (const auto& [format, blob] : streams) {
    const std::string name = std::string("fmt-") + format;
    const std::string xml =
        "<?xml version=\"1.0\"?><info><name>" + name +
        "</name><desc><channels><channel><label>first</label></channel></channels>"
        "</desc></info>";
    const auto id =
        w.add_stream({name, "Test", 5, 10.0, format, "src-" + name, "uid-" + name, "h", xml});
    // Two samples, the second after two lost ones; offsets 10 and 12 measured at producer
    // times 200 and 300.
    w.add_event(id, 190.0, recording::event_kind::found, 0, 0, "uid-" + name);
    w.add_sample(id, 0, 200.0, blob.data(), blob.size());
    w.add_event(id, 260.0, recording::event_kind::samples_lost, 1, 2, "");
    w.add_sample(id, 3, 250.0, blob.data(), blob.size());
    // The measuring time is on the recorder's clock, so 210 - 10 = 200 and 312 - 12 = 300 on the
    // producer's. The second sample, stamped 250, lies halfway: offset 11, recorder time 261.
    w.add_clock_offset(id, 210.0, 10.0, 0.001);
    w.add_clock_offset(id, 312.0, 12.0, 0.002);
  }
  w.close(400.0);
  return 0;
}
