// The recording file (writer and reader) and the commands that make and read it, run
// in-process against real outlets on loopback.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "child_process.hpp"
#include "cli.hpp"
#include "format.hpp"
#include "navo/navo.hpp"
#include "navo_run.hpp"
#include "recorder/recorder.hpp"
#include "recording/reader.hpp"
#include "recording/values.hpp"
#include "recording/writer.hpp"
#include "recording_text.hpp"
#include "support.hpp"

#include <sqlite3.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace {

using navo_test::unique_name;
using navo_test::wait_until;

using navo_test::navo_run;
using navo_test::run_program;

// Reads in binary mode so that the bytes come back unchanged. A file that is missing or empty
// gives an empty string rather than an error, so callers compare the result with text they expect.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// A fresh folder per test, removed afterwards.
class recording_files : public ::testing::Test {
 protected:
  // Must stay declared before dir_: members are initialised in the order of declaration, and dir_
  // is taken from tmp_.path().
  navo_test::temp_dir tmp_{"navo-recording"};
  const fs::path dir_ = tmp_.path();
};

// Starts from zero because a float fills just four of the eight bytes; on a little-endian machine
// they are the low ones, so -0.0f gives 0x80000000. T may be at most eight bytes wide.
template <class T>
std::uint64_t bits_of(T v) {
  std::uint64_t b = 0;
  std::memcpy(&b, &v, sizeof v);
  return b;
}

// Builds a float from its bit pattern, the way to get a NaN with a chosen sign and payload, which
// no numeric literal can state.
float float_bits(std::uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}
double double_bits(std::uint64_t b) {
  double d;
  std::memcpy(&d, &b, 8);
  return d;
}

// Values no text form loses by accident: NaNs with payloads and signs, infinities, -0.0,
// the smallest subnormal.
const std::vector<float> special_floats = {-0.0f,
                                           float_bits(0x7fc00000u),
                                           float_bits(0xffc00000u),
                                           float_bits(0x7fc12345u),
                                           float_bits(0x7f800001u),
                                           std::numeric_limits<float>::infinity(),
                                           -std::numeric_limits<float>::infinity(),
                                           std::numeric_limits<float>::denorm_min(),
                                           0.1f};
// In a double, bit 51 tells a quiet NaN from a signalling one: 0x7ff0000000000001 has it clear and
// is signalling, 0xfff80000deadbeef has it set and carries a sign and a payload. This list and
// special_floats have nine entries each, matching the nine channels of the streams they are pushed
// to, so they must grow together with that count.
const std::vector<double> special_doubles = {-0.0,
                                             double_bits(0x7ff8000000000000ull),
                                             double_bits(0xfff80000deadbeefull),
                                             double_bits(0x7ff0000000000001ull),
                                             std::numeric_limits<double>::infinity(),
                                             -std::numeric_limits<double>::infinity(),
                                             std::numeric_limits<double>::denorm_min(),
                                             0.1,
                                             1e308};

// ---- the file itself ------------------------------------------------------------------

TEST_F(recording_files, writer_refuses_to_replace_or_damage_what_is_there) {
  const fs::path existing = dir_ / "kept.navo";
  // The unnamed stream is destroyed at the end of the statement, so the text is flushed and the
  // file closed before a writer looks at it.
  std::ofstream(existing) << "precious";
  const fs::path folder_path = dir_ / "sub";
  fs::create_directory(folder_path);
  const recording::session_fields session{"host", "1.0", "navo record", 0.0};

  struct case_t {
    fs::path path;
    bool overwrite;
    std::string message;
  };
  const case_t cases[] = {
      {existing, false, existing.string() + ": exists; give --force to replace it"},
      {folder_path, true, folder_path.string() + ": is a folder, not a file"},
      {dir_ / "none" / "x.navo", false,
       (dir_ / "none" / "x.navo").string() + ": no folder " + (dir_ / "none").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The refusal has to come from the constructor, since nothing else is called on the writer.
    // The message is compared whole, so the path in it must be spelled as it was passed in.
    try {
      recording::writer w(c.path, c.overwrite, session);
      ADD_FAILURE() << "no error";
    } catch (const recording::error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // A folder nobody may write to: the error names the file, and --force leaves the old one.
  if (::geteuid() != 0) {
    ::chmod(dir_.c_str(), 0555);
    // Root is not held back by permission bits, hence the check of the user id. With mode 0555 no
    // entry can be added to the folder, although kept.navo itself could still be written; that the
    // forced writer fails shows that it needs to create a file there even when it replaces one.
    EXPECT_THROW(recording::writer(existing, true, session), recording::error);
    try {
      recording::writer w(dir_ / "new.navo", false, session);
    } catch (const recording::error& e) {
      // Calling rfind with position 0 can match at the very start only, so this is a test for a
      // prefix. The rest of the message, after the folder, is left open. The same idiom is used
      // for errors further down.
      EXPECT_EQ(std::string(e.what()).rfind(
                    (dir_ / "new.navo").string() + ": cannot create a file in ", 0),
                0u)
          << e.what();
    }
    ::chmod(dir_.c_str(), 0755);
  }
  EXPECT_EQ(slurp(existing), "precious");
  // The two entries are kept.navo and sub; the iterator does not descend into folders. The count
  // is taken after the mode is back to 0755, and a leftover of any refused writer would raise it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2)
      << "temporary files left behind";
}

TEST_F(recording_files, force_replaces_a_recording_and_its_stale_log) {
  const fs::path path = dir_ / "r.navo";
  const recording::session_fields session{"host", "1.0", "first", 1.0};
  {
    recording::writer w(path, false, session);
    // The first recording holds a stream and the second none, so an empty stream list at the end
    // proves that no row of the old file came through, while the command line proves that the new
    // session was stored.
    w.add_stream({"old", "T", 1, 0, "int32", "", "u", "h", "<info/>"});
    w.close(2.0);
  }
  // A log a killed writer left beside the file must not leak into its replacement.
  std::ofstream(path.string() + "-wal") << "junk";
  {
    recording::writer w(path, true, {"host", "1.0", "second", 3.0});
    w.close(4.0);
  }
  const recording::reader r(path.string());
  EXPECT_EQ(r.session().command_line, "second");
  EXPECT_TRUE(r.streams().empty());
}

TEST_F(recording_files, a_look_from_a_stamp_starts_at_the_last_sample_at_or_before_it) {
  // Positions 0..99 stamped 10.0, 10.1, ..., with positions 40..49 lost (skipped).
  const fs::path path = dir_ / "look.navo";
  {
    recording::writer w(path, false, {"host", "1.0", "look", 1.0});
    const auto id = w.add_stream({"s", "T", 1, 10, "int32", "", "u", "h", "<info/>"});
    for (std::int32_t p = 0; p < 100; ++p) {
      if (p >= 40 && p < 50) continue;
      // The value stored is the position itself, so that the callback below can tell whether a
      // row's values belong to its position. Ninety samples are written, since ten positions are
      // passed over.
      w.add_sample(id, p, 10.0 + 0.1 * p, &p, sizeof p);
    }
    w.close(2.0);
  }
  const recording::reader r(path.string());
  struct case_t {
    double stamp;
    std::int64_t first;  // the first position given
  };
  // The lost stretch as an example: 14.5 is the stamp position 45 would have had, but 40 to 49 are
  // missing, so the look starts at position 39, stamped 13.9.
  const case_t cases[] = {
      {0.0, 0},    // before the first sample: from the first
      {10.0, 0},   // exactly on a stamp
      {10.55, 5},  // between two
      {14.5, 39},  // inside the lost stretch: the last one before it
      {15.0, 50},  // the first after it
      {19.9, 99},  // the last
      {1e9, 99},   // after the end: the last
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stamp);
    std::vector<std::int64_t> given;
    r.for_each_sample_from(r.streams()[0].id, c.stamp, [&](const recording::sample_row& row) {
      given.push_back(row.position);
      EXPECT_EQ(recording::load_le<std::int32_t>(row.values.data()), row.position);
      // True after the first and second row and false after the third, so at most three rows
      // arrive. A look that starts at 99, the last position, gets one row and ends by itself.
      return given.size() < 3;  // stops when told
    });
    ASSERT_FALSE(given.empty());
    EXPECT_EQ(given.front(), c.first);
    EXPECT_LE(given.size(), 3u);
    // Positions must rise, but not by one: a look that starts at 39 goes on with 50, across the
    // lost stretch.
    for (std::size_t i = 1; i < given.size(); ++i) EXPECT_GT(given[i], given[i - 1]);
  }
}

TEST_F(recording_files, reader_names_what_is_wrong_with_a_file) {
  const fs::path text = dir_ / "notes.txt";
  std::ofstream(text) << "just some text, long enough to be more than a header of sixteen bytes\n";
  const fs::path other_db = dir_ / "other.db";
  const fs::path newer = dir_ / "newer.navo";
  const fs::path truncated = dir_ / "truncated.navo";
  {
    recording::writer w(newer, false, {"h", "1", "c", 0});
    w.close(1);
  }
  {
    recording::writer w(truncated, false, {"h", "1", "c", 0});
    const auto id = w.add_stream({"s", "T", 64, 1000, "float32", "", "u", "h", "<info/>"});
    std::vector<float> v(64, 1.0f);
    // The values alone come to 3000 x 256 = 768,000 bytes, so the middle of the file, where it is
    // cut below, lies among the samples and far beyond the tables' definitions at its start.
    for (int i = 0; i < 3000; ++i) w.add_sample(id, i, i, v.data(), v.size() * 4);
    w.close(1);
  }
  // Has to wait until the writer is closed and gone. The first half stays intact, so the file is
  // still recognised as a recording and is refused for the pages it lacks, not for its type.
  fs::resize_file(truncated, fs::file_size(truncated) / 2);
  // Another program's database, and one of ours from a newer version: made with SQL.
  for (const auto& [p, sql] :
       {std::pair{other_db, std::string("CREATE TABLE t (x);")},
        std::pair{newer, std::string("UPDATE recording_format SET version = 2;")}}) {
    // The sqlite3 command creates other.db, which does not exist until now. For newer.navo it
    // changes nothing but the version, so the reader has no other reason to refuse that file.
    const auto made = run_program({"sqlite3", p.string(), sql});
    ASSERT_EQ(made.status, 0) << made.err;
  }

  struct case_t {
    fs::path path;
    std::string message;
  };
  const case_t cases[] = {
      {dir_ / "missing.navo", ": no such file"},
      {dir_, ": is a folder, not a recording"},
      {text, ": not a recording (not an SQLite database)"},
      {other_db, ": not a recording (an SQLite database without a recording_format table)"},
      {newer, ": recording format version 2 is newer than this program reads (1)"},
      {truncated, ": damaged recording"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    try {
      recording::reader r(c.path.string());
      ADD_FAILURE() << "opened";
    } catch (const recording::error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.path.string() + c.message, 0), 0u) << e.what();
    }
    // The commands say the same, and exit 1.
    const auto info = navo_run({"info", c.path.string()});
    EXPECT_EQ(info.status, 1);
    // Searched for anywhere in the output, because a command may print its own name ahead of the
    // reader's message.
    EXPECT_NE(info.err.find(c.path.string() + c.message), std::string::npos) << info.err;
  }
}

TEST(clock_map, interpolates_between_offsets_and_holds_beyond_them) {
  // Offsets 10 and 12, measured when the producer's clock read 100 and 200.
  const recording::clock_map map({{110.0, 10.0, 0.001}, {212.0, 12.0, 0.001}});
  struct case_t {
    double stamp, expected;
  };
  // Between the two measurements the offset is interpolated: 150 is halfway from 100 to 200, so
  // the offset is 11 and the result 161. Outside them the nearest offset holds: 50 + 10 = 60 and
  // 300 + 12 = 312.
  const case_t cases[] = {{50, 60}, {100, 110}, {150, 161}, {200, 212}, {300, 312}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(map.to_recorder(c.stamp), c.expected) << c.stamp;
  // With no measurement there is nothing to map with, and the answer is NaN rather than the
  // unchanged stamp. It takes isnan to see that, because NaN compares unequal even to itself.
  EXPECT_TRUE(std::isnan(recording::clock_map({}).to_recorder(1.0)));
}

TEST(exact_text, reads_back_to_the_same_bits) {
  for (const float f : special_floats) {
    const std::string t = navo_cli::exact_text(f);
    SCOPED_TRACE(t);
    // For a float the quiet bit is bit 22, 0x400000. Of the values here 0x7f800001 has it clear,
    // so what is expected back is 0x7fc00001; infinities are kept out by the isnan test.
    const bool signalling = std::isnan(f) && (bits_of(f) & 0x400000u) == 0;
    // C's strtof quiets a signalling NaN; every other value comes back as it was.
    const std::uint64_t expected = signalling ? (bits_of(f) | 0x400000u) : bits_of(f);
    // Bits are compared, not numbers: -0.0 equals 0.0 as a number, and a NaN never equals itself,
    // so a plain comparison would miss a lost sign and reject a correct NaN.
    EXPECT_EQ(bits_of(std::strtof(t.c_str(), nullptr)), expected);
  }
  for (const double d : special_doubles) {
    const std::string t = navo_cli::exact_text(d);
    SCOPED_TRACE(t);
    // The same rule with the quiet bit of a double: 0x7ff0000000000001 is expected back as
    // 0x7ff8000000000001.
    const bool signalling = std::isnan(d) && (bits_of(d) & (1ull << 51)) == 0;
    const std::uint64_t expected = signalling ? (bits_of(d) | (1ull << 51)) : bits_of(d);
    EXPECT_EQ(bits_of(std::strtod(t.c_str(), nullptr)), expected);
  }
  // A positive quiet NaN without payload is written as the bare word. Otherwise the number in
  // brackets is the whole 23-bit fraction, quiet bit included: 0xffc12345 has the sign set and the
  // fraction 0x400000 + 0x12345 = 0x412345.
  EXPECT_EQ(navo_cli::exact_text(float_bits(0x7fc00000u)), "nan");
  EXPECT_EQ(navo_cli::exact_text(float_bits(0xffc12345u)), "-nan(0x412345)");
}

// ---- navo record, info, export --------------------------------------------------------

// One sample of every channel format, with the values text loses most easily.
struct format_case {
  navo::channel_format_t format;
  std::function<void(navo::stream_outlet&)> push;
  // Compared byte for byte with what the reader returns: the memory of the numbers, or the output
  // of pack_text for strings.
  std::string expected_blob;
  std::string expected_csv;  // the value columns of the exported line
};

// Gives the bytes expected in the file for one sample of numbers: the values in channel order with
// nothing between them, so nine int16 values make 18 bytes.
template <class T>
std::string raw(const std::vector<T>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

// Joins fields that are already in their CSV form; nothing is quoted here. The comma depends on
// whether the line is still empty, so the first field must not be empty. Number texts meet that,
// and the string case below spells out its line by hand.
std::string csv_of(const std::vector<std::string>& fields) {
  std::string line;
  for (const auto& f : fields) line += (line.empty() ? "" : ",") + f;
  return line;
}

std::vector<format_case> format_cases() {
  std::vector<std::string> float_text, double_text;
  for (float f : special_floats) float_text.push_back(navo_cli::exact_text(f));
  for (double d : special_doubles) double_text.push_back(navo_cli::exact_text(d));
  const std::vector<std::int8_t> i8 = {-128, 127, 0, -1, 1, 2, 3, 4, 5};
  const std::vector<std::int16_t> i16 = {-32768, 32767, 0, -1, 1, 2, 3, 4, 5};
  const std::vector<std::int32_t> i32 = {INT32_MIN, INT32_MAX, 0, -1, 1, 2, 3, 4, 5};
  const std::vector<std::int64_t> i64 = {INT64_MIN, INT64_MAX, 0, -1, 1, 2, 3, 4, 5};
  // The string with a zero byte needs its length given, or it would end at the zero. The bytes ff
  // fe are not valid UTF-8, so they come back unchanged only if no step converts the text.
  const std::vector<std::string> text = {
      "", "a,b", "quote \"q\"", "line\nbreak", "ünï", std::string("\0x", 2), "\xff\xfe", "x", "y"};
  // Widening to long long lets one to_string overload serve all four integer widths, and it holds
  // the extremes, INT64_MIN included, without loss.
  auto ints = [](const auto& v) {
    std::vector<std::string> out;
    for (auto x : v) out.push_back(std::to_string(static_cast<long long>(x)));
    return out;
  };
  // The integer and text lambdas capture their vectors by copy, because those are locals that are
  // gone by the time push is called; the special floats and doubles live at namespace scope and
  // need no capture. In the last case the leading comma stands for the empty first field, and the
  // fields with a comma, quote or line break go through csv_field.
  return {
      {navo::channel_format_t::float32, [](auto& o) { o.push_sample(special_floats, 5.0); },
       raw(special_floats), csv_of(float_text)},
      {navo::channel_format_t::double64, [](auto& o) { o.push_sample(special_doubles, 5.0); },
       raw(special_doubles), csv_of(double_text)},
      {navo::channel_format_t::int8, [i8](auto& o) { o.push_sample(i8, 5.0); }, raw(i8),
       csv_of(ints(i8))},
      {navo::channel_format_t::int16, [i16](auto& o) { o.push_sample(i16, 5.0); }, raw(i16),
       csv_of(ints(i16))},
      {navo::channel_format_t::int32, [i32](auto& o) { o.push_sample(i32, 5.0); }, raw(i32),
       csv_of(ints(i32))},
      {navo::channel_format_t::int64, [i64](auto& o) { o.push_sample(i64, 5.0); }, raw(i64),
       csv_of(ints(i64))},
      {navo::channel_format_t::string, [text](auto& o) { o.push_sample(text, 5.0); },
       recording::pack_text(text),
       "," + navo_cli::csv_field("a,b") + "," + navo_cli::csv_field("quote \"q\"") + "," +
           navo_cli::csv_field("line\nbreak") + ",ünï," + std::string("\0x", 2) + ",\xff\xfe,x,y"},
  };
}

TEST_F(recording_files, every_channel_format_survives_record_and_export_bit_for_bit) {
  // Being unique to this run, the type lets the recorder's --type filter pick these outlets and
  // leave alone whatever else is published on the network.
  const std::string type = unique_name("formats");
  std::vector<std::unique_ptr<navo::stream_outlet>> outlets;
  const auto cases = format_cases();
  for (const auto& c : cases) {
    navo::stream_info info(std::string("fmt-") + navo::format_name(c.format) + "-" + type, type, 9,
                           0.0, c.format);
    outlets.push_back(std::make_unique<navo::stream_outlet>(info));
  }
  const fs::path file = dir_ / "formats.navo";
  // Goes through the outlets in the order of cases, and pushes to each one only after it has a
  // consumer. A failed ASSERT inside a lambda returns from the lambda alone, so it ends this
  // thread and not the test.
  std::thread pusher([&] {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      ASSERT_TRUE(outlets[i]->wait_for_consumers(30.0));
      cases[i].push(*outlets[i]);
    }
  });
  // Stop once every stream's one sample is in; the recorder stops on SIGINT like a user's.
  std::thread stopper([&] {
    // The result is ignored on purpose of what follows: the signal is sent even after a timeout,
    // because the record command below has no duration and would otherwise keep running.
    wait_until(
        [&] {
          try {
            const recording::reader r(file.string());
            if (r.streams().size() < cases.size()) return false;
            for (const auto& s : r.streams())
              if (s.sample_count < 1) return false;
            return true;
          } catch (const recording::error&) {
            // The recorder may not have created the file yet, or not completely, so an error while
            // opening it means looking again rather than failing.
            return false;
          }
        },
        std::chrono::seconds(60));
    ::kill(::getpid(), SIGINT);
  });
  // The command runs on this thread and returns only once it is stopped, so both helper threads
  // have to be running before it starts.
  const auto rec = navo_run({"record", file.string(), "--type", type});
  // Both threads are joined before the first ASSERT: a failed one returns from the test, and
  // destroying a thread that is still joinable ends the whole program.
  pusher.join();
  stopper.join();
  ASSERT_EQ(rec.status, 0) << rec.err;  // stopped by SIGINT, everything committed

  const recording::reader r(file.string());
  EXPECT_FALSE(r.session().ended_utc.empty());
  ASSERT_EQ(r.streams().size(), cases.size());
  const auto ex = navo_run({"export", file.string(), "--csv", (dir_ / "csv").string()});
  ASSERT_EQ(ex.status, 0) << ex.err;
  for (const auto& c : cases) {
    const std::string name = std::string("fmt-") + navo::format_name(c.format) + "-" + type;
    SCOPED_TRACE(name);
    // Looked up by name, since the recorder may have found the streams in another order than the
    // one they were created in. The id found here also forms the name of the CSV file.
    const auto s = std::find_if(r.streams().begin(), r.streams().end(),
                                [&](const auto& x) { return x.name == name; });
    ASSERT_NE(s, r.streams().end());
    EXPECT_EQ(s->channel_format, navo::format_name(c.format));
    std::vector<std::string> blobs;
    r.for_each_sample(s->id, [&](const recording::sample_row& row) {
      blobs.emplace_back(row.values);
      EXPECT_EQ(row.stamp, 5.0);
    });
    ASSERT_EQ(blobs.size(), 1u);
    EXPECT_EQ(blobs[0], c.expected_blob);
    // The declaration as info() gave it, description and all.
    EXPECT_EQ(navo::stream_info::from_xml(s->declaration_xml).name(), name);
    const std::string csv = slurp(dir_ / "csv" / (std::to_string(s->id) + "-" + name + ".csv"));
    const auto header_end = csv.find('\n');
    EXPECT_EQ(csv.substr(0, header_end),
              "timestamp,recorder_time,ch0,ch1,ch2,ch3,ch4,ch5,ch6,ch7,ch8");
    // Takes everything after the header instead of one line, because the string sample has a line
    // break inside a quoted field. As the end is compared too, the check also shows that no second
    // sample was exported.
    const std::string line = csv.substr(header_end + 1);
    // stamp, the stamp on the recorder's clock (same machine: close to it), the values.
    const auto second = line.find(',', line.find(',') + 1);
    // The line reads 5, then the recorder's time, then the values. The middle field depends on the
    // clock offsets measured during the run, so it is stepped over and not compared.
    EXPECT_EQ(line.substr(0, line.find(',')), "5");
    EXPECT_EQ(line.substr(second + 1), c.expected_csv + "\n");
  }
}

TEST_F(recording_files, record_notes_a_restarted_stream_on_both_sides_of_the_gap) {
  const std::string name = unique_name("restart");
  const navo::stream_info info(name, "Test", 1, 100.0, navo::channel_format_t::int32,
                               name + "-src");
  const fs::path file = dir_ / "restart.navo";
  // Gives the number of samples stored for the first stream, with 0 for a file that is not
  // readable yet or has no stream, so it can be polled from the start.
  auto count_in_file = [&]() -> std::int64_t {
    try {
      const recording::reader r(file.string());
      return r.streams().empty() ? 0 : r.streams()[0].sample_count;
    } catch (const recording::error&) {
      return 0;
    }
  };
  std::thread producer([&] {
    {
      navo::stream_outlet first(info);
      ASSERT_TRUE(first.wait_for_consumers(30.0));
      for (std::int32_t k = 0; k < 20; ++k) first.push_sample(std::vector<std::int32_t>{k});
      // The first outlet is destroyed at the end of this block, so its twenty samples must be in
      // the file first; otherwise some could vanish with it and the expected list would not match.
      ASSERT_TRUE(wait_until([&] { return count_in_file() >= 20; }, std::chrono::seconds(30)));
    }
    // Made from the same info, source id included, which is what lets the recorder treat it as the
    // stream it lost. Its values start at 1000, so each stored value shows which outlet sent it.
    navo::stream_outlet second(info);
    ASSERT_TRUE(second.wait_for_consumers(30.0));
    for (std::int32_t k = 1000; k < 1020; ++k) second.push_sample(std::vector<std::int32_t>{k});
    ASSERT_TRUE(wait_until([&] { return count_in_file() >= 40; }, std::chrono::seconds(30)));
    ::kill(::getpid(), SIGINT);
  });
  const auto rec = navo_run({"record", file.string(), "--source-id", name + "-src"});
  producer.join();
  ASSERT_EQ(rec.status, 0) << rec.err;

  const recording::reader r(file.string());
  ASSERT_EQ(r.streams().size(), 1u) << "the restarted producer is the same stream";
  std::vector<std::int32_t> values;
  r.for_each_sample(r.streams()[0].id, [&](const recording::sample_row& row) {
    values.push_back(recording::load_le<std::int32_t>(row.values.data()));
  });
  std::vector<std::int32_t> expected;
  for (std::int32_t k = 0; k < 20; ++k) expected.push_back(k);
  for (std::int32_t k = 1000; k < 1020; ++k) expected.push_back(k);
  EXPECT_EQ(values, expected);
  std::vector<std::string> kinds;
  for (const auto& e : r.events(r.streams()[0].id)) kinds.push_back(e.kind);
  // (The second producer may be seen going away too as the test ends.)
  ASSERT_GE(kinds.size(), 3u) << testing::PrintToString(kinds) << rec.err;
  EXPECT_EQ(std::vector<std::string>(kinds.begin(), kinds.begin() + 3),
            (std::vector<std::string>{"found", "lost", "recovered"}));
  EXPECT_GE(r.streams()[0].gaps, 1);
  const auto shown = navo_run({"info", file.string()});
  EXPECT_NE(shown.out.find(name), std::string::npos) << shown.out;
}

TEST_F(recording_files, record_fails_clearly_and_keeps_an_existing_file) {
  const fs::path existing = dir_ / "kept.navo";
  std::ofstream(existing) << "precious";
  struct case_t {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Status 1 stands for a file that cannot be made and 2 for arguments that make no sense. The
  // last two cases name a path that is free, so only their arguments can be the reason. All of
  // them return without recording, so no signal is needed to stop them.
  const case_t cases[] = {
      {{"record", existing.string(), "--all"},
       1,
       existing.string() + ": exists; give --force to replace it"},
      {{"record", dir_.string(), "--all", "--force"},
       1,
       dir_.string() + ": is a folder, not a file"},
      {{"record", (dir_ / "x.navo").string()}, 2, "say what to record"},
      {{"record", (dir_ / "x.navo").string(), "--all", "--duration", "0"},
       2,
       "--duration must be more than 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const auto r = navo_run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  EXPECT_EQ(slurp(existing), "precious");
}

TEST_F(recording_files, record_says_why_it_recorded_nothing_and_fails) {
  // A private stream that lets in only its own key, while this process has none, and a name
  // nothing publishes.
  navo::security how;
  how.private_stream = true;
  how.key_file = (dir_ / "outlet").string();
  // Writes the key pair, and has to come before the outlet is created from these paths. The allow
  // list is the outlet's own public key file, so that one key is the whole list.
  navo::write_key_files(how.key_file, how.key_file + ".pub");
  how.allow_list_file = how.key_file + ".pub";
  const std::string secret = unique_name("rec-private");
  const std::string misspelled = unique_name("rec-misspelled");
  navo::stream_outlet outlet(navo::stream_info(secret, "Secret", 1, 10.0), how);
  const fs::path file = dir_ / "nothing.navo";

  // The duration ends the command without a signal. In task=a=b only the first equals sign
  // separates, so the value checked further down is a=b.
  const auto rec = navo_run({"record", file.string(), "--name", secret, "--name", misspelled,
                             "--duration", "4", "--meta", "subject=s01", "--meta", "task=a=b"});
  EXPECT_EQ(rec.status, 1) << rec.err;
  // Begins with a closing bracket because the message puts a detail in brackets after the stream's
  // name that varies between runs. The regular expression below steps over that detail; the name
  // goes into it unescaped, so it must hold no special characters.
  const std::string refused =
      ") is private and did not let this consumer in (stream_inlet::info: "
      "the stream is private and this consumer has no key pair (set NAVO_KEY_FILE))";
  EXPECT_TRUE(std::regex_search(rec.err, std::regex("navo record: cannot record: stream '" +
                                                    secret + "' \\([^)]*\\) is private")))
      << rec.err;
  EXPECT_NE(rec.err.find(refused + "; trying again\n"), std::string::npos) << rec.err;
  EXPECT_NE(rec.err.find("navo record: still looking for '" + misspelled + "'\n"),
            std::string::npos)
      << rec.err;
  EXPECT_NE(rec.err.find("navo record: no stream named '" + secret +
                         "' was recorded: cannot record: stream '" + secret + "'"),
            std::string::npos)
      << rec.err;
  EXPECT_NE(rec.err.find("navo record: no stream named '" + misspelled +
                         "' was recorded (none was found)\n"),
            std::string::npos)
      << rec.err;

  // The file stands, with the session's notes.
  const recording::reader r(file.string());
  EXPECT_TRUE(r.streams().empty());
  EXPECT_EQ(r.session().notes, (std::vector<std::pair<std::string, std::string>>{{"subject", "s01"},
                                                                                 {"task", "a=b"}}));
  const auto shown = navo_run({"info", file.string()});
  EXPECT_NE(shown.out.find("  meta      subject=s01\n  meta      task=a=b\n"), std::string::npos)
      << shown.out;
  // A note without a key is refused as a wrong argument, with status 2.
  EXPECT_EQ(navo_run({"record", (dir_ / "x.navo").string(), "--all", "--meta", "=v"}).status, 2);
}

TEST_F(recording_files, record_takes_what_the_producer_kept_from_before_it_was_found) {
  struct case_t {
    const char* what;
    navo::history_limit keep;
    bool everything_kept;
  };
  const case_t cases[] = {
      {"within the outlet's history", {}, true},
      {"beyond it: the oldest kept comes first", {std::nullopt, 1500}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = unique_name("rec-history");
    navo::stream_outlet outlet(
        navo::stream_info(name, "Test", 1, 100.0, navo::channel_format_t::int32), 0, 360, c.keep);
    // Pushed before any recorder looked, as by a device started first.
    constexpr std::int32_t early = 300;
    // The value equals the number of samples sent before it, so the first value stored tells
    // directly how many were missed.
    for (std::int32_t k = 0; k < early; ++k) outlet.push_sample(std::vector<std::int32_t>{k});
    const fs::path file = dir_ / (name + ".navo");
    std::thread stopper([&] {
      wait_until([&] { return outlet.have_consumers(); }, std::chrono::seconds(30));
      // Ten more samples follow once the recorder is connected, so the recording has to run from
      // the kept history into the live samples. The check for consecutive values covers that seam.
      for (std::int32_t k = early; k < early + 10; ++k)
        outlet.push_sample(std::vector<std::int32_t>{k});
      wait_until(
          [&] {
            try {
              const recording::reader r(file.string());
              // Stored and lost are added up so that one condition serves both cases: if the first
              // 120 were gone, 120 lost and 190 stored would still reach 310. Counting the stored
              // ones alone would run into the timeout.
              return !r.streams().empty() &&
                     r.streams()[0].sample_count + r.streams()[0].lost >= early + 10;
            } catch (const recording::error&) {
              return false;
            }
          },
          std::chrono::seconds(30));
      ::kill(::getpid(), SIGINT);
    });
    const auto rec = navo_run({"record", file.string(), "--name", name});
    stopper.join();
    ASSERT_EQ(rec.status, 0) << rec.err;
    const recording::reader r(file.string());
    ASSERT_EQ(r.streams().size(), 1u);
    std::vector<std::int32_t> values;
    r.for_each_sample(r.streams()[0].id, [&](const recording::sample_row& row) {
      values.push_back(recording::load_le<std::int32_t>(row.values.data()));
    });
    ASSERT_FALSE(values.empty());
    // Whatever came first, the rest follows without a gap, to the last sample pushed.
    for (std::size_t i = 1; i < values.size(); ++i)
      ASSERT_EQ(values[i], values[0] + static_cast<std::int32_t>(i));
    EXPECT_EQ(values.back(), early + 9);
    const auto shown = navo_run({"info", file.string()});
    if (c.everything_kept) {
      EXPECT_EQ(values.front(), 0);
      EXPECT_EQ(r.streams()[0].lost, 0);
    } else {
      EXPECT_GT(values.front(), 0);
      // Values count from 0, so a first value of 120 means that 0 to 119 were missed. The event
      // then has position 120 and count 120: its position is the first sample after the gap, not
      // the first one missing.
      EXPECT_EQ(r.streams()[0].lost, values.front());
      const auto events = r.events(r.streams()[0].id);
      ASSERT_FALSE(events.empty());
      const bool missed_noted = std::any_of(events.begin(), events.end(), [&](const auto& e) {
        return e.kind == "samples_lost" && e.position == values.front() &&
               e.count == values.front() && e.detail == "missed before the first sample";
      });
      EXPECT_TRUE(missed_noted);
      EXPECT_NE(shown.out.find(std::to_string(values.front()) +
                               " samples sent before the first one recorded were missed"),
                std::string::npos)
          << shown.out;
    }
  }
}

// Runs body in a child process with a 2 MB filesystem of its own mounted at dir; returns the
// child's exit status, or nothing when this machine does not let a test mount one.
std::optional<int> on_a_tiny_filesystem(const fs::path& dir, const std::function<int()>& body) {
  // The child works on a copy of this process's memory, so variables that body changes keep their
  // old values in the parent. Results come back only as the exit status or as files written
  // outside dir.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A mount namespace of our own, so that the mount is the child's alone and goes with it.
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
    // Where the root mount is shared, a new mount would spread to the parent's namespace in spite
    // of unshare; marking the whole tree private first prevents that.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=2m") != 0) ::_exit(77);
    int status = 3;
    // An exception must not leave the child's branch, or the child would carry on with the test
    // program as a second copy of it. It ends with status 3 instead, and _exit leaves out the
    // destructors, which would otherwise remove the temporary folder the parent still uses.
    try {
      status = body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
    }
    ::_exit(status);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Status 77 is taken by this function for a refused mount, so body must not return it.
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 77) return std::nullopt;
  return WEXITSTATUS(status);
}

TEST_F(recording_files, a_full_disk_leaves_an_exact_account_of_what_was_not_written) {
  const fs::path tiny = dir_ / "tiny";
  fs::create_directory(tiny);
  const fs::path copy = dir_ / "copy.navo";
  constexpr std::int32_t channels = 1024;  // 4 KB a sample, 200 KB a batch
  std::int64_t offered = 0;
  const auto status = on_a_tiny_filesystem(tiny, [&]() -> int {
    // A megabyte taken, to be given back once writing fails: the writer must then go on.
    std::ofstream(tiny / "filler", std::ios::binary) << std::string(1 << 20, 'x');
    int failures = 0;
    int after = 0;
    {
      recording::writer w(tiny / "full.navo", false, {"h", "1", "c", 0});
      const auto id = w.add_stream({"s", "T", channels, 1000, "float32", "", "u", "h", "<info/>"});
      std::vector<float> v(channels);
      // Runs until two commits have succeeded after a failure. The limit of 200 rounds is 10,000
      // samples or about 40 MB, far more than the 2 MB available, so the disk fills long before it
      // is reached.
      for (int round = 0; round < 200 && after < 2; ++round) {
        for (int k = 0; k < 50; ++k, ++offered) {
          // The running number serves as position, stamp and first value at once, so each stored
          // sample can be checked against its position. A float holds whole numbers of this size
          // exactly.
          v[0] = static_cast<float>(offered);
          w.add_sample(id, offered, static_cast<double>(offered), v.data(), v.size() * 4);
        }
        try {
          w.commit(round);
          if (failures > 0) ++after;
        } catch (const recording::error& e) {
          if (std::string(e.what()).find("the disk is full") == std::string::npos) return 4;
          // The filler is removed at the first failure only; later ones are merely counted. The
          // file system then has room again, and the same writer has to continue with it.
          if (failures++ == 0) fs::remove(tiny / "filler");
        }
      }
      w.close(1000);
    }
    // The copy goes outside the small file system, because that disappears with the child. It is
    // made after the writer is closed, so that the file alone holds everything.
    fs::copy_file(tiny / "full.navo", copy);
    // The codes tell failures apart: 4 is an error with an unexpected text, 5 a run in which the
    // disk never filled or writing never resumed.
    return failures > 0 && after > 0 ? 0 : 5;
  });
  if (!status) GTEST_SKIP() << "cannot mount a small filesystem here";
  ASSERT_EQ(*status, 0);

  // Reads the account the child left: the offered count went into the copy's samples.
  const recording::reader r(copy.string());
  ASSERT_EQ(r.streams().size(), 1u);
  const auto& st = r.streams()[0];
  EXPECT_NE(r.session().ended_utc, "") << "closed cleanly, with the loss accounted for";
  EXPECT_GT(st.unwritten, 0);
  // The test itself leaves out no position, so the samples that could not be written are the whole
  // loss.
  EXPECT_EQ(st.lost, st.unwritten);
  std::set<std::int64_t> positions;
  r.for_each_sample(st.id, [&](const recording::sample_row& row) {
    EXPECT_EQ(recording::load_le<float>(row.values.data()), static_cast<float>(row.position));
    positions.insert(row.position);
  });
  // Every position is either a sample or inside a span an event accounts for.
  std::int64_t accounted = static_cast<std::int64_t>(positions.size());
  for (const auto& e : r.events(st.id)) {
    if (e.kind != "samples_lost") continue;
    EXPECT_EQ(e.detail, "not written: the disk is full");
    // An event covers the positions before its own: position 300 with count 50 stands for 250 to
    // 299. None of these may also be present as a sample.
    for (std::int64_t p = e.position - e.count; p < e.position; ++p)
      EXPECT_EQ(positions.count(p), 0u) << p;
    accounted += e.count;
  }
  const std::int64_t last = positions.empty() ? -1 : *positions.rbegin();
  // The last commits succeeded, so the highest position is a stored sample. Positions start at 0,
  // so samples and losses together must come to last + 1; less would be a hole nobody noted, more
  // a position counted twice.
  EXPECT_EQ(accounted, last + 1);
  const auto shown = navo_run({"info", copy.string()});
  EXPECT_NE(shown.out.find("samples received could not be written (the disk was full)"),
            std::string::npos)
      << shown.out;
}

TEST_F(recording_files, the_recorder_on_a_full_disk_says_so_tries_again_and_reports_the_loss) {
  const fs::path tiny = dir_ / "tiny";
  fs::create_directory(tiny);
  const fs::path copy = dir_ / "copy.navo";
  const std::string name = unique_name("rec-full");
  const auto status = on_a_tiny_filesystem(tiny, [&]() -> int {
    // Takes 1.5 of the 2 MB, which leaves the recorder about half a megabyte before writing fails.
    std::ofstream(tiny / "filler", std::ios::binary) << std::string(1536 * 1024, 'x');
    std::mutex mutex;
    std::vector<std::string> lines;
    // Tells whether a message with this beginning has arrived so far. The lock is shared with
    // on_message, which may be called while this thread is searching the list.
    const auto said = [&](const std::string& start) {
      std::lock_guard<std::mutex> lock(mutex);
      return std::any_of(lines.begin(), lines.end(),
                         [&](const auto& l) { return l.rfind(start, 0) == 0; });
    };
    // The outlet, the recorder and the pushing thread are all created inside the child, because
    // fork carries over no thread but the one that called it.
    navo::stream_outlet outlet(
        navo::stream_info(name, "Test", 64, 1000.0, navo::channel_format_t::float32, name));
    recorder::options how;
    how.path = (tiny / "full.navo").string();
    how.filter.names = {name};
    how.on_message = [&](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex);
      lines.push_back(line);
    };
    recorder::session rec(how);
    rec.start();
    std::atomic<bool> stop{false};
    std::thread pusher([&] {
      std::vector<float> v(64);
      for (std::int64_t k = 0; !stop; ++k) {
        v[0] = static_cast<float>(k);
        outlet.push_sample(v);
        // A pause of 10 ms after every ten samples keeps the pace to at most about 1000 a second.
        // At 256 bytes each, the free half megabyte lasts roughly two seconds.
        if (k % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    const bool failed =
        wait_until([&] { return said("cannot write the recording: "); }, std::chrono::seconds(60));
    if (failed) fs::remove(tiny / "filler");
    // Waits only if the first failure was seen, since without it the filler is still there and
    // nothing could resume.
    const bool again =
        failed && wait_until([&] { return said("writing again; "); }, std::chrono::seconds(30));
    // There is no return between starting the thread and joining it, because destroying a joinable
    // thread would end the child. The outcomes are therefore kept in variables and judged after
    // the copy is made.
    stop = true;
    pusher.join();
    const bool complete = rec.stop();
    const auto problems = rec.problems();
    fs::copy_file(tiny / "full.navo", copy);
    if (!failed || !again) return 6;
    // The recorder must not call this recording complete: stop has to return false, with exactly
    // one problem that names the unwritten samples. Any other report gives 7, while 6 means that
    // the failure or the recovery was never announced.
    if (complete || problems.size() != 1 ||
        problems[0].find("samples received could not be written; the file records them as lost") ==
            std::string::npos) {
      return 7;
    }
    return 0;
  });
  if (!status) GTEST_SKIP() << "cannot mount a small filesystem here";
  ASSERT_EQ(*status, 0);
  const recording::reader r(copy.string());
  ASSERT_EQ(r.streams().size(), 1u);
  EXPECT_NE(r.session().ended_utc, "");
  EXPECT_GT(r.streams()[0].unwritten, 0);
  EXPECT_EQ(r.streams()[0].lost, r.streams()[0].unwritten);
}

// ---- damaged, odd and half-written files ----------------------------------------------

// Returns a copy of the fixture make_recording writes, with the SQL run on it.
fs::path damaged_copy(const fs::path& dir, const std::string& sql) {
  const fs::path path = dir / "damaged.navo";
  // Every call uses the same path, so a path returned earlier refers to the newest copy from then
  // on. Removing the file first keeps the previous damage out of it.
  fs::remove(path);
  const auto made = run_program({MAKE_RECORDING, path.string()});
  // EXPECT is used because ASSERT cannot stand in a function that returns a value; after a failure
  // the path is still returned.
  EXPECT_EQ(made.status, 0) << made.err;
  std::ofstream(dir / "damage.sql") << sql;
  navo_test::child_options from_script;
  from_script.stdin_file = (dir / "damage.sql").string();
  const auto damaged = run_program({"sqlite3", path.string()}, from_script);
  EXPECT_EQ(damaged.status, 0) << damaged.err;
  return path;
}

// The table the Python reader is tested against too: each file is refused, at opening or,
// for damage in the samples, by the export, which still writes what it can and exits 1.
TEST_F(recording_files, each_damaged_file_is_refused_saying_what_is_wrong) {
  const auto table = nlohmann::json::parse(slurp(DAMAGED_RECORDINGS));
  for (const auto& c : table.at("cases")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    const fs::path path = damaged_copy(dir_, c.at("sql").get<std::string>());
    const std::string message = path.string() + c.at("message").get<std::string>();
    // For an open case the constructor itself must throw. In the others the file opens, and the
    // damage comes to light only when the export reads the samples.
    if (c.at("cpp") == "open") {
      try {
        recording::reader r(path.string());
        ADD_FAILURE() << "opened";
      } catch (const recording::error& e) {
        EXPECT_EQ(std::string(e.what()).rfind(message, 0), 0u) << e.what();
      }
      continue;
    }
    // The cases share one CSV folder, so --force is needed to write over what an earlier case
    // exported.
    const auto r = navo_run({"export", path.string(), "--csv", (dir_ / "csv").string(), "--force"});
    EXPECT_EQ(r.status, 1);
    // The export is expected to print the table's message unless the case brings a text of its own
    // for it.
    const std::string said =
        c.contains("export_message") ? c.at("export_message").get<std::string>() : message;
    EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
  }
}

// Play plays what fits, says what it left out, and exits 1.
TEST_F(recording_files, play_reports_samples_that_do_not_fit_and_exits_1) {
  const std::string name = unique_name("damaged");
  // Stream 3 is the int8 one, so a sample is five bytes; the added zero byte makes six, which no
  // longer fits five channels. In SQLite the || operator yields text, hence the CAST back to a
  // blob. The stamps 200 and 250 become 0.4 and 0.5.
  const fs::path path =
      damaged_copy(dir_,
                   "UPDATE samples SET value_data = CAST(value_data || x'00' AS BLOB) WHERE "
                   "stream_id = 3 AND position = 3;"
                   // Names of this test's own, full declarations, and stamps a tenth of a second
                   // apart, so that the play is over at once.
                   "UPDATE streams SET name = '" +
                       name +
                       "-' || stream_id;"
                       "UPDATE streams SET declaration = '<?xml version=\"1.0\"?><info><name>' || "
                       "name || '</name><type>Test</type>"
                       "<channel_count>5</channel_count><nominal_srate>10</"
                       "nominal_srate><channel_format>' || channel_format || "
                       "'</channel_format><source_id></source_id><version>102</"
                       "version><created_at>1</created_at><uid>u' || "
                       "stream_id || '</uid><hostname>h</hostname><desc/></info>';"
                       "UPDATE samples SET stamp = stamp / 500.0;");
  const auto r = navo_run({"play", path.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("navo play: " + name +
                       "-3: 1 samples do not fit the stream's channels and were left out\n"),
            std::string::npos)
      << r.err;
}

TEST_F(recording_files, a_fifo_or_device_is_refused_at_once_by_every_command) {
  const fs::path fifo = dir_ / "fifo.navo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // No writer ever opens the FIFO: a command that opened it would wait for ever.
  for (const auto& [path, kind] : {std::pair<std::string, std::string>{fifo.string(), "a FIFO"},
                                   {"/dev/null", "a character device"}}) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"info", path}, {"export", path, "--csv", (dir_ / "csv").string()}, {"play", path}}) {
      SCOPED_TRACE(args[0] + " " + path);
      // The command runs inside this process, so one that waited on the FIFO would hang the whole
      // test program instead of failing a single check.
      const auto r = navo_run(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(path + ": is " + kind + ", not a recording"), std::string::npos)
          << r.err;
    }
  }
}

// Sorted because a directory is listed in no particular order, while callers compare the whole
// list.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A recorder stopped hard leaves samples in the journal beside the file; the reader reads
// them and makes no file, with the journal, without it, or with half of it.
TEST_F(recording_files, reading_reads_the_journal_and_makes_no_file_beside_a_recording) {
  // A folder of its own, so that the script and other files of the test do not show up in the
  // listings.
  const fs::path hard = dir_ / "hard";
  fs::create_directory(hard);
  const fs::path path = hard / "r.navo";
  const auto made = run_program({MAKE_RECORDING, path.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  // Ten more samples of the first stream, committed into the log, and the writer gone
  // without closing: what a recorder killed after a commit leaves.
  const std::string script =
      "import sqlite3, os, sys\n"
      "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
      "db.execute('PRAGMA journal_mode = WAL')\n"
      "db.execute('PRAGMA wal_autocheckpoint = 0')\n"
      "db.execute('INSERT INTO samples SELECT stream_id, position + 10, stamp + 100, value_data "
      "FROM samples WHERE stream_id = 1')\n"
      "os._exit(0)\n";
  std::ofstream(dir_ / "kill.py") << script;
  // With isolation_level None the insert is committed at once, and without automatic checkpoints
  // it stays in the log. Leaving through os._exit skips closing the database, which would have
  // moved the log into the file and deleted it.
  const auto killed = run_program({"/usr/bin/python3", (dir_ / "kill.py").string(), path.string()});
  ASSERT_EQ(killed.status, 0) << killed.err;
  const std::vector<std::string> three = {"r.navo", "r.navo-shm", "r.navo-wal"};
  ASSERT_EQ(names_in(hard), three);
  const auto samples_of_first = [](const fs::path& p) {
    const recording::reader r(p.string());
    std::int64_t n = 0;
    r.for_each_sample(r.streams().front().id, [&](const recording::sample_row&) { ++n; });
    return n;
  };
  // The first stream has two samples, at positions 0 and 3, and the script copies both to 10 and
  // 13. Four are seen only if the log is read as well.
  EXPECT_EQ(samples_of_first(path), 4);
  EXPECT_EQ(names_in(hard), three);

  const fs::path bare = dir_ / "bare";
  fs::create_directory(bare);
  fs::copy_file(path, bare / "r.navo");
  // Copied without its log, the file holds just the two samples from before the script ran, and it
  // is still a whole recording.
  EXPECT_EQ(samples_of_first(bare / "r.navo"), 2);
  EXPECT_EQ(names_in(bare), std::vector<std::string>{"r.navo"});
  EXPECT_EQ(navo_run({"info", (bare / "r.navo").string()}).status, 0);
  EXPECT_EQ(names_in(bare), std::vector<std::string>{"r.navo"});

  // The log now lies beside the file without the shared-memory file that goes with it. The reader
  // has to refuse this and name both paths, and must not create the one that is absent.
  fs::copy_file(hard / "r.navo-wal", bare / "r.navo-wal");
  try {
    recording::reader r((bare / "r.navo").string());
    ADD_FAILURE() << "opened";
  } catch (const recording::error& e) {
    EXPECT_EQ(std::string(e.what()).rfind(
                  (bare / "r.navo").string() + ": its journal " + (bare / "r.navo-wal").string() +
                      " lies beside it without " + (bare / "r.navo-shm").string(),
                  0),
              0u)
        << e.what();
  }
  EXPECT_EQ(names_in(bare), (std::vector<std::string>{"r.navo", "r.navo-wal"}));
}

// Returns what a copy of the file alone holds: "ok" and its positions of stream 1, in order,
// or what SQLite finds wrong with it.
std::pair<std::string, std::vector<std::int64_t>> copied_alone(const fs::path& file,
                                                               const fs::path& copy) {
  // Needed because copy_file throws when the target exists, and the callers use one target several
  // times.
  fs::remove(copy);
  fs::copy_file(file, copy);
  sqlite3* db = nullptr;
  // With immutable=1 SQLite takes the file as unchanging and looks at neither locks nor a log, so
  // the answer describes the main file alone, and no file is created beside it.
  const std::string uri = "file:" + copy.string() + "?mode=ro&immutable=1";
  std::pair<std::string, std::vector<std::int64_t>> out;
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) ==
      SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr);
    // A sound database gives the single row ok; otherwise each row is one finding, and they are
    // joined into one text. If opening fails the text stays empty, which callers do not take for
    // ok either.
    while (sqlite3_step(s) == SQLITE_ROW) {
      out.first += (out.first.empty() ? "" : "; ") +
                   std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    }
    sqlite3_finalize(s);
    sqlite3_prepare_v2(db, "SELECT position FROM samples WHERE stream_id = 1 ORDER BY position", -1,
                       &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW) out.second.push_back(sqlite3_column_int64(s, 0));
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return out;
}

// Gives 0 to n - 1, and an empty list for 0. n must not be negative.
std::vector<std::int64_t> first_positions(std::int64_t n) {
  std::vector<std::int64_t> v(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = i;
  return v;
}

// Another process's reader amid one long query keeps a snapshot of the file; a checkpoint
// then copies the log only up to that snapshot, which leaves out every page later commits
// changed again, and the file alone would be torn: rows missing from the middle, the tree
// out of order. The writer keeps at most one commit beyond the file meanwhile, so the file
// alone stays the whole state of an earlier commit, and catches up once the reader is done.
TEST_F(recording_files,
       the_file_alone_stays_a_whole_earlier_state_while_a_reader_holds_a_snapshot) {
  const fs::path path = dir_ / "live.navo", copy = dir_ / "alone.navo";
  recording::writer w(path, false, {"h", "0.1.0", "test", 0.0});
  const auto id = w.add_stream({"s", "Test", 4, 1000.0, "int32", "src", "uid", "h", "<info/>"});
  // copied_alone asks for stream 1 by number, so the id has to be that.
  ASSERT_EQ(id, 1);
  std::int64_t next = 0;
  // Adds the given number of samples and commits them as one unit. next is shared by the whole
  // test, so positions run on without a gap from one call to the following one.
  const auto add_commit = [&](int samples) {
    for (int i = 0; i < samples; ++i, ++next) {
      const std::int32_t v[4] = {static_cast<std::int32_t>(next), 1, 2, 3};
      w.add_sample(id, next, static_cast<double>(next) / 1000.0, v, sizeof v);
    }
    w.commit(static_cast<double>(next) / 1000.0);
  };
  // A tree of many pages in the file, then a commit beyond the last checkpoint.
  for (int k = 0; k < 10; ++k) {
    add_commit(250);
    w.checkpoint();
  }
  add_commit(250);

  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // BEGIN alone takes no snapshot; the first read does, which is the count below. The snapshot
  // then lasts until COMMIT, even though the statement is finalized before.
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_stmt* count = nullptr;
  sqlite3_prepare_v2(reader, "SELECT count(*) FROM samples", -1, &count, nullptr);
  ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
  const std::int64_t seen = sqlite3_column_int64(count, 0);
  sqlite3_finalize(count);
  // Eleven commits of 250 samples, the last of them not checkpointed by the test, make 2750.
  EXPECT_EQ(seen, 2750);

  // Commits while the reader holds its snapshot, and a checkpoint.
  add_commit(250);
  add_commit(250);
  w.checkpoint();
  const auto during = copied_alone(path, copy);
  EXPECT_EQ(during.first, "ok");
  // The state the reader sees, or one commit more.
  ASSERT_GE(during.second.size(), static_cast<std::size_t>(seen));
  // Whatever number of rows the copy has, they must be the first ones without a gap; a torn file
  // would lack some in the middle.
  EXPECT_EQ(during.second, first_positions(static_cast<std::int64_t>(during.second.size())));

  sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(reader);
  // This commit comes after the reader has let go, so the writer can bring the file up to date.
  // The copy is then expected to hold all 3500 samples, this commit included.
  add_commit(250);
  const auto after = copied_alone(path, copy);
  EXPECT_EQ(after.first, "ok");
  EXPECT_EQ(after.second, first_positions(next));
  w.close(1.0);

  // The same commits through SQLite alone, checkpointed while the reader holds them back:
  // the torn file alone that results is refused as damaged, not read with a hole.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  const auto run = [&](const std::string& sql) {
    return sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr);
  };
  // Automatic checkpoints are turned off so that the one asked for below is the only one, and it
  // falls while the reader holds its snapshot.
  ASSERT_EQ(run("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0"), SQLITE_OK);
  const auto raw_commit = [&] {
    // Taken before next moves on: from 3500 this inserts the positions 3500 to 3749. The blob of
    // 16 bytes fits the stream's four int32 channels.
    const std::string more = std::to_string(next);
    next += 250;
    return run("WITH RECURSIVE k(p) AS (SELECT " + more +
               " UNION ALL SELECT p + 1 FROM k WHERE p < " + std::to_string(next - 1) +
               ") INSERT INTO samples SELECT 1, p, p / 1000.0, zeroblob(16) FROM k");
  };
  ASSERT_EQ(raw_commit(), SQLITE_OK);
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // The transaction is left open, so the snapshot stays at the first of the three raw commits.
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM samples", nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_EQ(raw_commit(), SQLITE_OK);
  ASSERT_EQ(raw_commit(), SQLITE_OK);
  // A passive checkpoint does not wait for readers. It copies the log up to the reader's snapshot
  // and leaves the two later commits out of the file.
  ASSERT_EQ(run("PRAGMA wal_checkpoint(PASSIVE)"), SQLITE_OK);
  const auto torn = copied_alone(path, copy);
  EXPECT_NE(torn.first, "ok");
  sqlite3_close(reader);
  sqlite3_close(raw);
  try {
    const recording::reader r(copy.string());
    ADD_FAILURE() << "read a torn file: " << torn.first;
  } catch (const recording::error& e) {
    // The bracket in the expected text matters: the message must go on to give a detail, not just
    // call the file damaged.
    EXPECT_NE(std::string(e.what()).find(": damaged recording ("), std::string::npos) << e.what();
  }
  EXPECT_NE(navo_run({"info", copy.string()}).status, 0);
}

TEST_F(recording_files, info_prints_names_and_texts_with_control_characters_escaped) {
  const fs::path path = dir_ / "odd.navo";
  {
    recording::writer w(path, false, {"host\r", "1.0", "navo record \x1b[2J", 0});
    // A hex escape in C++ goes on for as long as hex digits follow; here each one is followed by a
    // character that is not one, so the strings hold the bytes intended.
    w.add_stream({"evil\x1b]0;owned\x07\r", "T\t", 1, 0, "int32", "", "u", "h", "<info/>"});
    w.close(1);
  }
  const auto r = navo_run({"info", path.string()});
  EXPECT_EQ(r.status, 0);
  // The doubled backslashes stand for a single one in the output: a carriage return is shown as
  // the two characters \r, the escape character as \e, and a byte without a short form as \x07.
  EXPECT_NE(r.out.find("  host      host\\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  command   navo record \\e[2J\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("evil\\e]0;owned\\x07\\r  T\\t"), std::string::npos) << r.out;
  for (const char c : r.out) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and would be
    // taken for control characters.
    const auto u = static_cast<unsigned char>(c);
    EXPECT_TRUE(u >= 0x20 || c == '\n') << "a raw control character " << int(u);
  }
}

}  // namespace
