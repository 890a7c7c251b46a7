// Outlets and inlets together on loopback: delivery, fan-out, loss, endings and recovery.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "navo/navo.hpp"
#include "stream_info_impl.hpp"
#include "support.hpp"

namespace {

using navo_test::unique_name;
using navo_test::wait_until;

using navo_test::find_one;

// An outlet and an inlet that is subscribed to it.
struct loopback_pair {
  // Returns once the inlet is subscribed, or fails after 10 s. Without this wait, a test's first
  // pushes could go out before the subscription exists and would never reach the inlet.
  explicit loopback_pair(navo::stream_info declared, std::int32_t inlet_buffer = 360,
                         bool recover = true)
      : outlet(declared), inlet(find_one(declared.name()), inlet_buffer, recover) {
    inlet.open_stream(10.0);
  }
  // Declared before the inlet because members are built in this order: find_one() can only
  // discover an outlet that is already up. Destruction runs the other way, so the inlet goes
  // first.
  navo::stream_outlet outlet;
  navo::stream_inlet inlet;
};

// Maps a C++ value type to its channel format. The primary template has no definition, so a type
// without a specialization fails to compile.
template <class T>
struct format_of;
template <>
struct format_of<float> {
  static constexpr auto value = navo::channel_format_t::float32;
};
template <>
struct format_of<double> {
  static constexpr auto value = navo::channel_format_t::double64;
};
template <>
struct format_of<std::int8_t> {
  static constexpr auto value = navo::channel_format_t::int8;
};
template <>
struct format_of<std::int16_t> {
  static constexpr auto value = navo::channel_format_t::int16;
};
template <>
struct format_of<std::int32_t> {
  static constexpr auto value = navo::channel_format_t::int32;
};
template <>
struct format_of<std::int64_t> {
  static constexpr auto value = navo::channel_format_t::int64;
};
template <>
struct format_of<std::string> {
  static constexpr auto value = navo::channel_format_t::string;
};

// Builds the values of sample k from k and the channel alone, so the receiving side can compute
// what it should get instead of storing what was pushed.
template <class T>
std::vector<T> sample_values(int k, int channels) {
  std::vector<T> v;
  for (int c = 0; c < channels; ++c) {
    if constexpr (std::is_same_v<T, std::string>) {
      // Every third channel is an empty string, to show that empty texts keep their place. For k =
      // 2 and 5 channels: "", "s2/1", "s2/2", "", "s2/4".
      v.push_back(c % 3 == 0 ? std::string() : "s" + std::to_string(k) + "/" + std::to_string(c));
    } else if constexpr (std::is_floating_point_v<T>) {
      // Steps of an eighth are exact in binary, so float and double compare equal after the trip.
      // For k = 2, c = 1: 2 + 0.125 - 3.25 = -1.125.
      v.push_back(static_cast<T>(k) + static_cast<T>(c) / T(8) - T(3.25));
    } else {
      // Stays within -50 to 49, so it fits even int8 and covers both signs. For k = 14, c = 3: 101
      // % 100 - 50 = -49.
      v.push_back(static_cast<T>((k * 7 + c) % 100 - 50));
    }
  }
  return v;
}

// Carries no state; it only lets the typed test below run once for each type in `formats`.
template <class T>
class every_format : public ::testing::Test {};
using formats = ::testing::Types<float, double, std::int8_t, std::int16_t, std::int32_t,
                                 std::int64_t, std::string>;
TYPED_TEST_SUITE(every_format, formats);

TYPED_TEST(every_format, samples_arrive_in_order_with_their_time_stamps) {
  constexpr int channels = 5;
  loopback_pair pair(
      navo::stream_info(unique_name("fmt"), "Test", channels, 100.0, format_of<TypeParam>::value));
  for (int k = 0; k < 50; ++k) {
    // Stamps start at 1000 because 0 is taken: a push with stamp 0 is stamped with the current
    // time, and a pull returns 0 when nothing came.
    pair.outlet.push_sample(sample_values<TypeParam>(k, channels), 1000.0 + k);
  }
  for (int k = 0; k < 50; ++k) {
    std::vector<TypeParam> got;
    ASSERT_EQ(pair.inlet.pull_sample(got, 10.0), 1000.0 + k);
    EXPECT_EQ(got, sample_values<TypeParam>(k, channels)) << "sample " << k;
  }
  EXPECT_EQ(pair.inlet.lost_samples(), 0u);
}

TEST(stream, zero_time_stamp_is_stamped_at_the_push) {
  loopback_pair pair(navo::stream_info(unique_name("stamp"), "Test", 1, 30.0));
  // The two readings bracket the push. They can be compared with the received stamp because both
  // ends run on this machine and read the same clock.
  const double before = navo::local_clock();
  pair.outlet.push_sample(std::vector<float>{1.0f});
  const double after = navo::local_clock();
  std::vector<float> got;
  const double stamp = pair.inlet.pull_sample(got, 10.0);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
}

TEST(stream, numbers_convert_between_push_and_pull_types_but_text_does_not_mix) {
  loopback_pair pair(
      navo::stream_info(unique_name("conv"), "Test", 2, 0.0, navo::channel_format_t::int32));
  pair.outlet.push_sample(std::vector<double>{2.0, -7.0}, 1.0);
  // Text is refused at the push, so the sample of numbers pushed before it is the only one on its
  // way.
  EXPECT_THROW(pair.outlet.push_sample(std::vector<std::string>{"a", "b"}), std::invalid_argument);
  std::vector<float> got;
  ASSERT_EQ(pair.inlet.pull_sample(got, 10.0), 1.0);
  EXPECT_EQ(got, (std::vector<float>{2.0f, -7.0f}));
  std::vector<std::string> text;
  // Throws even with a timeout of 0 and nothing to read: the type is checked whether or not a
  // sample is waiting.
  EXPECT_THROW(pair.inlet.pull_sample(text, 0.0), std::invalid_argument);
}

TEST(stream, wrong_length_push_is_refused_and_sends_nothing) {
  loopback_pair pair(navo::stream_info(unique_name("len"), "Test", 3, 30.0));
  pair.outlet.push_sample(std::vector<float>{1, 2, 3}, 1.0);
  EXPECT_THROW(pair.outlet.push_sample(std::vector<float>{1, 2}, 2.0), std::invalid_argument);
  EXPECT_THROW(pair.outlet.push_sample(std::vector<float>{1, 2, 3, 4}, 2.0), std::invalid_argument);
  // The first row has the right length, but one short row refuses the whole chunk, so nothing of
  // it is sent.
  EXPECT_THROW(pair.outlet.push_chunk(std::vector<std::vector<float>>{{1, 2, 3}, {1}}, 2.0),
               std::invalid_argument);
  // 4 values do not divide into samples of 3 channels.
  EXPECT_THROW(pair.outlet.push_chunk_multiplexed(std::vector<float>{1, 2, 3, 4}, 2.0),
               std::invalid_argument);
  pair.outlet.push_sample(std::vector<float>{4, 5, 6}, 3.0);

  std::vector<float> got;
  EXPECT_EQ(pair.inlet.pull_sample(got, 10.0), 1.0);
  // Stamp 3.0 directly after 1.0 shows that none of the refused pushes, all stamped 2.0, got
  // through.
  EXPECT_EQ(pair.inlet.pull_sample(got, 10.0), 3.0);
  EXPECT_EQ(got, (std::vector<float>{4, 5, 6}));
  EXPECT_EQ(pair.inlet.pull_sample(got, 0.2), 0.0);
  EXPECT_EQ(pair.inlet.lost_samples(), 0u);  // the refused pushes used no sequence numbers
}

TEST(stream, chunks_space_their_time_stamps_and_wait_for_push_through) {
  const std::string name = unique_name("chunk");
  // The 4 is the chunk size: samples pushed without push-through are held back until that many
  // have gathered.
  navo::stream_outlet outlet(navo::stream_info(name, "Test", 1, 10.0), 4);
  navo::stream_inlet inlet(find_one(name));
  inlet.open_stream(10.0);

  // The given stamp belongs to the last sample, and earlier ones are set back by 1 / rate each. At
  // 10 Hz, three samples ending at 50.0 get 49.8, 49.9 and 50.0.
  outlet.push_chunk(std::vector<std::vector<float>>{{1}, {2}, {3}}, 50.0);
  std::vector<float> got;
  // Compared with a tolerance because tenths of a second are not exact in binary.
  EXPECT_NEAR(inlet.pull_sample(got, 10.0), 49.8, 1e-9);
  EXPECT_NEAR(inlet.pull_sample(got, 10.0), 49.9, 1e-9);
  EXPECT_NEAR(inlet.pull_sample(got, 10.0), 50.0, 1e-9);

  // Without push-through, samples wait until the chunk of 4 fills.
  for (int k = 0; k < 3; ++k) outlet.push_sample(std::vector<float>{float(k)}, 60.0 + k, false);
  // Three samples are pending, one short of a chunk, so a wait of 0.3 s ends empty-handed.
  EXPECT_EQ(inlet.pull_sample(got, 0.3), 0.0);
  outlet.push_sample(std::vector<float>{3.0f}, 63.0, false);
  // The fourth sample completed the chunk, which releases all four in order with their own stamps.
  for (int k = 0; k < 4; ++k) EXPECT_EQ(inlet.pull_sample(got, 10.0), 60.0 + k);
}

TEST(stream, several_consumers_each_get_everything) {
  const std::string name = unique_name("fanout");
  navo::stream_outlet outlet(navo::stream_info(name, "Test", 2, 100.0));
  std::vector<std::unique_ptr<navo::stream_inlet>> inlets;
  for (int i = 0; i < 4; ++i) {
    inlets.push_back(std::make_unique<navo::stream_inlet>(find_one(name)));
    // Each inlet must be subscribed before the pushes start, or it would miss the first samples
    // and its loop below would stop at the wrong stamp.
    inlets.back()->open_stream(10.0);
  }
  EXPECT_TRUE(outlet.have_consumers());
  for (int k = 0; k < 200; ++k) outlet.push_sample(std::vector<float>{float(k), 0.5f}, k + 1.0);
  for (auto& inlet : inlets) {
    std::vector<float> got;
    for (int k = 0; k < 200; ++k) {
      ASSERT_EQ(inlet->pull_sample(got, 10.0), k + 1.0);
      ASSERT_EQ(got[0], float(k));
    }
    EXPECT_EQ(inlet->lost_samples(), 0u);
  }
}

TEST(stream, late_consumer_gets_samples_from_when_it_joined) {
  const std::string name = unique_name("late");
  navo::stream_outlet outlet(navo::stream_info(name, "Test", 1, 100.0));
  // Nobody is subscribed yet, so these 20 samples must neither be delivered later nor appear in
  // the loss count.
  for (int k = 0; k < 20; ++k) outlet.push_sample(std::vector<float>{float(k)}, k + 1.0);
  navo::stream_inlet inlet(find_one(name));
  inlet.open_stream(10.0);
  outlet.push_sample(std::vector<float>{100.0f}, 500.0);
  std::vector<float> got;
  EXPECT_EQ(inlet.pull_sample(got, 10.0), 500.0);
  EXPECT_EQ(got[0], 100.0f);
  EXPECT_EQ(inlet.lost_samples(), 0u);  // what was sent before it joined is not a loss
}

TEST(stream, consumer_that_does_not_pull_keeps_its_newest_samples_and_counts_the_rest) {
  // 10 Hz with a 1 s buffer: the inlet holds at most 10 samples.
  loopback_pair pair(navo::stream_info(unique_name("stuck"), "Test", 4, 10.0), 1);
  for (int k = 0; k < 1000; ++k) pair.outlet.push_sample(std::vector<float>(4, float(k)), k + 1.0);
  // Samples come in on a background thread, so the test waits until all 1000 are accounted for,
  // either held or dropped. Reading the two counters earlier would give passing values.
  ASSERT_TRUE(wait_until(
      [&] { return pair.inlet.lost_samples() + pair.inlet.samples_available() == 1000; }));
  EXPECT_EQ(pair.inlet.samples_available(), 10u);
  // 1000 pushed less the 10 kept. The oldest go first, so the held stamps are 991 to 1000 and the
  // next pull starts at 991.
  EXPECT_EQ(pair.inlet.lost_samples(), 990u);
  std::vector<float> got;
  EXPECT_EQ(pair.inlet.pull_sample(got, 1.0), 991.0);
}

TEST(stream, stuck_consumer_leaves_the_producer_unblocked_and_sees_its_loss_counted) {
  const std::string name = unique_name("stuck-process");
  navo::stream_outlet outlet(navo::stream_info(name, "Test", 164, 30.0), 0, 1);

  // The consumer is a process of its own because SIGSTOP halts a whole process, including any
  // thread that would otherwise keep emptying its socket.
  navo_test::child_process consumer({NAVO_STUCK_CONSUMER, name});
  std::optional<std::string> line;
  // Skips whatever else the consumer prints: rfind with position 0 is true only for a line that
  // starts with "ready". Going on before that line would push samples to a consumer that is not
  // subscribed.
  do {
    line = consumer.read_line(std::chrono::seconds(30));
    ASSERT_TRUE(line) << "the consumer did not subscribe";
  } while (line->rfind("ready", 0) != 0);
  consumer.signal(SIGSTOP);
  // Far more than the socket buffers hold: 20000 samples of 664 bytes.
  const std::vector<float> sample(164, 0.25f);
  constexpr int total = 20000;
  // Must run to its end while the consumer is stopped. If a push waited for the reader, this loop
  // would hang, since SIGCONT comes after it.
  for (int k = 1; k <= total; ++k) outlet.push_sample(sample, double(k));
  consumer.signal(SIGCONT);
  // Once the consumer pulled what reached it, the way is clear for a last one that must arrive.
  ASSERT_EQ(consumer.read_line(std::chrono::seconds(60)), "caught up");
  outlet.push_sample(sample, double(total + 1));

  unsigned long long received = 0, lost = 0;
  double last = 0;
  bool reported = false;
  for (const std::string& report : consumer.lines(std::chrono::seconds(60))) {
    // sscanf returns the number of fields it filled, so 3 picks out the report line and other
    // output is passed over.
    if (std::sscanf(report.c_str(), "received %llu lost %llu last %lf", &received, &lost, &last) ==
        3) {
      reported = true;
    }
  }
  EXPECT_EQ(consumer.wait(), 0);
  ASSERT_TRUE(reported);
  EXPECT_EQ(last, double(total + 1));
  EXPECT_GT(lost, 0u);
  // Each sample is either received or counted as lost, and none is counted twice: the sum is 20000
  // plus the final one.
  EXPECT_EQ(received + lost, static_cast<unsigned long long>(total + 1));
}

TEST(stream, destroyed_outlet_is_noticed_and_without_source_id_the_stream_is_lost) {
  const std::string name = unique_name("gone");
  // Held in an optional so that the test can destroy the outlet halfway through. The declaration
  // names no source_id, so the inlet has nothing by which to recognize a successor.
  auto outlet = std::make_optional<navo::stream_outlet>(navo::stream_info(name, "Test", 1, 30.0));
  navo::stream_inlet inlet(find_one(name));
  inlet.open_stream(10.0);
  outlet->push_sample(std::vector<float>{7.0f}, 1.0);
  outlet.reset();
  ASSERT_TRUE(wait_until([&] { return inlet.ended(); }));
  std::vector<float> got;
  EXPECT_EQ(inlet.pull_sample(got, 1.0), 1.0);  // what arrived is still there to pull
  // The loss is reported only once the buffer is empty; the pull before this one still returned
  // its sample.
  EXPECT_THROW(inlet.pull_sample(got, 1.0), navo::lost_error);
  EXPECT_THROW(inlet.open_stream(1.0), navo::lost_error);
}

TEST(stream, inlet_recovers_when_the_producer_restarts_with_the_same_source_id) {
  const std::string name = unique_name("restart");
  const std::string source = unique_name("source");
  // The source_id is what ties the second outlet to the first, since the two have different uids.
  const navo::stream_info declared(name, "Test", 1, 30.0, navo::channel_format_t::float32, source);
  auto outlet = std::make_optional<navo::stream_outlet>(declared);
  navo::stream_inlet inlet(find_one(name));
  inlet.open_stream(10.0);
  outlet->push_sample(std::vector<float>{1.0f}, 1.0);
  std::vector<float> got;
  ASSERT_EQ(inlet.pull_sample(got, 10.0), 1.0);
  const std::string first_uid = outlet->info().uid();

  outlet.reset();
  // The end of the first outlet must be noticed before the second starts, so that what follows is
  // a recovery and not a stream that never broke.
  ASSERT_TRUE(wait_until([&] { return inlet.ended(); }));
  // Built from the same declaration, yet with a new uid. Copying a stream_info keeps its uid, so
  // it is the outlet that takes a fresh one.
  outlet.emplace(declared);
  EXPECT_NE(outlet->info().uid(), first_uid);
  // Both conditions matter: a recovery was counted, and the inlet no longer considers its stream
  // ended.
  ASSERT_TRUE(wait_until([&] { return inlet.recoveries() == 1 && !inlet.ended(); }));
  // Waits until the inlet is subscribed to the new outlet; a sample pushed earlier could be
  // missed.
  inlet.open_stream(10.0);
  outlet->push_sample(std::vector<float>{2.0f}, 2.0);
  ASSERT_EQ(inlet.pull_sample(got, 10.0), 2.0);
  EXPECT_EQ(got[0], 2.0f);
  // info() must describe the outlet now connected, not the one the inlet was created for.
  EXPECT_EQ(inlet.info(10.0).uid(), outlet->info().uid());
}

TEST(stream, info_carries_the_description_document) {
  navo::stream_info declared(unique_name("desc"), "Mocap", 2, 30.0);
  declared.desc().append_child("channels").append_child("channel").append_child_value("label", "X");
  navo::stream_outlet outlet(declared);
  navo::stream_info found = find_one(declared.name());
  EXPECT_TRUE(found.desc().first_child().empty());  // discovery answers carry no description
  navo::stream_inlet inlet(found);
  // The full declaration is fetched from the outlet itself, which is why it takes a timeout.
  const navo::stream_info full = inlet.info(10.0);
  EXPECT_EQ(full.desc().child("channels").child("channel").child_value("label"), "X");
  EXPECT_EQ(full.uid(), outlet.info().uid());
  EXPECT_EQ(full.name(), declared.name());
}

TEST(stream, time_correction_is_near_zero_on_one_machine) {
  loopback_pair pair(navo::stream_info(unique_name("clock"), "Test", 1, 30.0));
  const double correction = pair.inlet.time_correction(10.0);
  EXPECT_LT(std::fabs(correction), 0.005);
  // The same clock on both sides: the truth, 0, lies within the stated uncertainty.
  const navo::time_estimate estimate = pair.inlet.time_correction_estimate(10.0);
  // time_correction() is the correction field of the same estimate, so the two are equal to the
  // last bit.
  EXPECT_EQ(estimate.correction, pair.inlet.time_correction(10.0));
  EXPECT_GT(estimate.round_trip, 0.0);
  EXPECT_LE(std::fabs(estimate.correction), estimate.uncertainty);
}

TEST(stream, requests_to_an_outlet_that_never_answers_time_out) {
  const std::string name = unique_name("timeout");
  // Outlives the block below, so the declaration stays usable after its outlet is gone.
  std::optional<navo::stream_info> found;
  {
    navo::stream_outlet outlet(navo::stream_info(name, "Test", 1, 30.0));
    found = find_one(name);
  }
  // The last argument turns recovery off, so the requests run into their timeouts with no search
  // for a replacement.
  navo::stream_inlet inlet(*found, 360, false);
  EXPECT_THROW(inlet.info(0.3), navo::timeout_error);
  EXPECT_THROW(inlet.time_correction(0.3), navo::timeout_error);
}

// Counts the entries of a directory. Under /proc/self, task has one per thread and fd one per open
// descriptor. Listing fd opens a descriptor too, but it does so at every count, so comparisons
// still hold.
std::size_t entries_in(const char* dir) {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    (void)entry;
    ++n;
  }
  return n;
}

TEST(stream, destroying_outlets_and_inlets_leaves_no_thread_or_socket_behind) {
  // The process's messaging context outlives its outlets and inlets: count from after the
  // first round, once it exists. Its reaper closes a socket's descriptors shortly after the
  // socket closes, so that count may still hold some of the first round's; enough rounds
  // follow that a descriptor kept by each would exceed them.
  std::size_t threads = 0, descriptors = 0;
  for (int round = 0; round < 12; ++round) {
    // Taken at the start of the second round, when the first round's outlet and inlet have been
    // destroyed and what the process keeps is already in place.
    if (round == 1) {
      threads = entries_in("/proc/self/task");
      descriptors = entries_in("/proc/self/fd");
    }
    const std::string name = unique_name("cleanup");
    navo::stream_outlet outlet(
        navo::stream_info(name, "Test", 2, 30.0, navo::channel_format_t::float32, "src-" + name));
    navo::stream_inlet inlet(find_one(name));
    inlet.open_stream(10.0);
    outlet.push_sample(std::vector<float>{1, 2});
    std::vector<float> got;
    ASSERT_NE(inlet.pull_sample(got, 10.0), 0.0);
    // Shows that the count does react: with an outlet and an inlet alive there are more threads
    // than in the baseline.
    ASSERT_GT(entries_in("/proc/self/task"), threads);
  }
  // Checked without waiting, so the threads must be gone by the time the destructors return.
  // Descriptors may follow a little later, hence the wait below.
  EXPECT_EQ(entries_in("/proc/self/task"), threads);
  EXPECT_TRUE(wait_until([&] { return entries_in("/proc/self/fd") <= descriptors; }))
      << entries_in("/proc/self/fd") << " descriptors open, " << descriptors << " before";
}

TEST(stream, outlets_share_one_context_and_one_loop_so_more_outlets_cost_no_thread) {
  const navo::stream_outlet first(navo::stream_info(unique_name("ctx"), "Test"));
  // Counted after the first outlet exists, so whatever it started is already included.
  const std::size_t threads = entries_in("/proc/self/task");
  std::vector<std::unique_ptr<navo::stream_outlet>> more;
  for (int i = 0; i < 8; ++i) {
    more.push_back(
        std::make_unique<navo::stream_outlet>(navo::stream_info(unique_name("ctx"), "Test")));
  }
  // The first outlet started the loop that serves them all.
  EXPECT_EQ(entries_in("/proc/self/task"), threads);
}

TEST(stream, running_out_of_descriptors_throws_from_the_constructor) {
  // An outlet takes a dozen descriptors; a run of limits makes the last one run out at each
  // step of its construction in turn.
  for (int limit = 100; limit < 116; ++limit) {
    SCOPED_TRACE("descriptor limit " + std::to_string(limit));
    // Runs in a process of its own because a descriptor limit applies to a whole process and would
    // starve the later tests here.
    const navo_test::run_result run = navo_test::run_program(
        {NAVO_DESCRIPTOR_LIMIT, "outlets", unique_name("fdlimit"), std::to_string(limit)});
    const std::string output = run.out + run.err;
    ASSERT_NE(run.status, -1) << "the process died: " << output;
    EXPECT_EQ(run.status, 0) << output;
    EXPECT_NE(output.find(" threw: "), std::string::npos) << output;
    // After the failed construction, an outlet must open again, so the failure may not keep the
    // descriptors it had taken.
    EXPECT_NE(output.find("an outlet opened again"), std::string::npos) << output;
  }
}

TEST(stream, callers_pulling_from_two_threads_share_the_stream_without_loss_or_repeat) {
  // Pulls first, without open_stream, and from two threads at once: the data socket passes
  // between the callers and the background thread.
  const std::string name = unique_name("twopull");
  navo::stream_outlet outlet(navo::stream_info(name, "Test", 1, 1000.0));
  navo::stream_inlet inlet(find_one(name));
  constexpr int total = 2000;
  // One vector per thread, so the pushes into them need no lock; only the counter is shared.
  std::vector<float> seen[2];
  std::atomic<int> pulled{0};
  const auto puller = [&](int which) {
    std::vector<float> got;
    // Both threads stop once their joint count reaches the total. The short timeout brings a
    // thread that got nothing back to this check, for instance when the other took the last
    // sample.
    while (pulled < total) {
      if (inlet.pull_sample(got, 0.05) != 0.0) {
        seen[which].push_back(got[0]);
        ++pulled;
      }
    }
  };
  std::thread a(puller, 0), b(puller, 1);
  // The pulls themselves open the stream, so the producer has to wait for the subscription before
  // its first push.
  ASSERT_TRUE(outlet.wait_for_consumers(10.0));
  for (int k = 0; k < total; ++k) {
    outlet.push_sample(std::vector<float>{static_cast<float>(k)});
    if (k % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  a.join();
  b.join();
  std::vector<float> all;
  for (const auto& one : seen) {
    // Samples are handed out in stream order, so each thread sees a rising sequence, with gaps
    // where the other thread took one.
    EXPECT_TRUE(std::is_sorted(one.begin(), one.end()));
    all.insert(all.end(), one.begin(), one.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(total));
  // Merged and sorted, the values must be exactly 0 to 1999: a repeat or a gap would shift
  // everything after it.
  for (int k = 0; k < total; ++k) ASSERT_EQ(all[static_cast<std::size_t>(k)], k);
  EXPECT_EQ(inlet.lost_samples(), 0u);
}

TEST(stream, a_waiting_caller_gets_each_sample_whether_it_came_before_or_during_its_wait) {
  // One caller pulls with a long timeout; each sample is pushed either before its pull
  // (while nobody reads the socket) or while it waits. Each pull must end with its sample,
  // long before the timeout: a wait that sleeps on the socket's descriptor while a message
  // is already there would not.
  const std::string name = unique_name("waiting");
  loopback_pair p(navo::stream_info(name, "Test", 1, 100.0));
  std::vector<float> got;
  for (int k = 0; k < 24; ++k) {
    // Together with the even and odd rounds this gives six combinations, each met four times in 24
    // rounds. For k = 5, the push comes from the thread, 20 ms after it starts.
    const int pause_ms = (k % 3) * 10;  // 0, 10 or 20 ms between the push and the pull
    std::thread pusher;
    if (k % 2 == 0) {
      p.outlet.push_sample(std::vector<float>{static_cast<float>(k)});
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    } else {
      // k and pause_ms are captured by value, so the thread has its own copies; the loopback pair
      // is shared by reference.
      pusher = std::thread([&, k, pause_ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        p.outlet.push_sample(std::vector<float>{static_cast<float>(k)});
      });
    }
    const double stamp = p.inlet.pull_sample(got, 30.0);
    // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
    // std::thread that is still joinable terminates the process.
    if (pusher.joinable()) pusher.join();
    ASSERT_NE(stamp, 0.0) << "sample " << k << " did not end the wait";
    ASSERT_EQ(got[0], static_cast<float>(k));
  }
  EXPECT_EQ(p.inlet.lost_samples(), 0u);
}

TEST(stream, what_waited_while_a_caller_was_away_is_counted_and_pulled_without_waiting) {
  // The caller has just read the socket itself, so the background thread leaves it alone;
  // what arrives meanwhile must still be counted by samples_available() and handed out by
  // pulls that do not wait, as a chunk pull takes the rest after its first sample.
  const std::string name = unique_name("away");
  loopback_pair p(navo::stream_info(name, "Test", 1, 100.0));
  std::vector<float> got;
  p.outlet.push_sample(std::vector<float>{-1.0f});
  ASSERT_NE(p.inlet.pull_sample(got, 10.0), 0.0);
  constexpr int waiting = 20;
  for (int k = 0; k < waiting; ++k) p.outlet.push_sample(std::vector<float>{float(k)});
  // Nobody pulls during this wait, so the count has to rise through samples_available() or the
  // background thread.
  ASSERT_TRUE(wait_until([&] { return p.inlet.samples_available() == waiting; },
                         std::chrono::milliseconds(500)));
  for (int k = 0; k < waiting; ++k) {
    // A timeout of 0 means that each sample must be ready at once.
    ASSERT_NE(p.inlet.pull_sample(got, 0.0), 0.0) << "sample " << k;
    EXPECT_EQ(got[0], float(k));
  }
  EXPECT_EQ(p.inlet.pull_sample(got, 0.0), 0.0);
  EXPECT_EQ(p.inlet.lost_samples(), 0u);
}

TEST(stream, consumer_on_the_same_host_uses_local_sockets_and_others_use_tcp) {
  // Each case spoils the way the consumer must not take, so delivery shows which one it took.
  struct case_t {
    const char* what;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*spoil)(navo::detail::stream_info_impl&);
  };
  const case_t cases[] = {
      {"same host, tcp ports wrong",
       [](navo::detail::stream_info_impl& s) { s.data_port = s.service_port = 1; }},
      {"another host, local sockets missing",
       [](navo::detail::stream_info_impl& s) {
         // A different host id must send the consumer to TCP. The directory is spoiled as well, so
         // local sockets could not deliver by accident.
         s.host_id = "another-host";
         s.ipc_dir = "/nonexistent";
       }},
      {"older producer, tcp only",
       [](navo::detail::stream_info_impl& s) {
         // The host id is left as it was, so the version alone has to steer the consumer to TCP.
         s.version = 101;
         s.ipc_dir = "/nonexistent";
       }},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = unique_name("ipc");
    navo::stream_outlet outlet(navo::stream_info(name, "Test", 1, 100.0));
    navo::stream_info found = find_one(name);
    // The outlet must have offered local sockets in the first place, or the cases that expect TCP
    // would prove nothing.
    ASSERT_FALSE(navo::detail_access::impl(found).ipc_dir.empty());
    c.spoil(navo::detail_access::impl(found));
    // Recovery is off, so the inlet has only the altered declaration to work from.
    navo::stream_inlet inlet(found, 360, false);
    inlet.open_stream(10.0);
    outlet.push_sample(std::vector<float>{7.f});
    std::vector<float> got;
    // A timed-out pull counts as 0, which differs from 7, and then got, which may be empty, is not
    // read.
    EXPECT_EQ(inlet.pull_sample(got, 10.0) != 0.0 ? got.at(0) : 0.f, 7.f);
  }
}

TEST(stream, closing_an_outlet_removes_its_local_socket_directory) {
  const std::string name = unique_name("ipcdir");
  std::string dir;
  {
    navo::stream_outlet outlet(navo::stream_info(name, "Test"));
    dir = navo::detail_access::impl(find_one(name)).ipc_dir;
    ASSERT_TRUE(std::filesystem::exists(dir + "/data"));
    // Only the owner may enter the directory. The mask limits the comparison to the ordinary
    // permission bits, leaving out set-id and sticky bits.
    EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
  }
  // The removal may finish after the destructor has returned, so it is waited for.
  EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(dir); })) << dir;
}

TEST(stream, outlet_and_inlet_refuse_bad_arguments) {
  navo::stream_info info(unique_name("args"), "Test");
  EXPECT_THROW(navo::stream_outlet(info, -1), std::invalid_argument);
  // The second argument may be 0, as other tests here pass it; the third may not.
  EXPECT_THROW(navo::stream_outlet(info, 0, 0), std::invalid_argument);
  EXPECT_THROW(navo::stream_inlet(info, 0), std::invalid_argument);
}

TEST(stream, every_call_on_a_moved_from_outlet_throws_and_the_new_owner_streams_on) {
  const std::string name = unique_name("moved");
  navo::stream_outlet from(navo::stream_info(name, "Test", 2, 30.0));
  navo::stream_outlet to(std::move(from));
  EXPECT_FALSE(from);
  const std::vector<float> sample{1.0f, 2.0f};
  // Pairs a label for the trace with the call. std::function is needed because the lambdas capture
  // the outlets and the sample.
  struct case_t {
    const char* call;
    std::function<void()> make;
  };
  const case_t cases[] = {
      {"have_consumers", [&] { (void)from.have_consumers(); }},
      {"wait_for_consumers", [&] { (void)from.wait_for_consumers(0.0); }},
      {"info", [&] { (void)from.info(); }},
      {"channel_count", [&] { (void)from.channel_count(); }},
      {"push_sample", [&] { from.push_sample(sample); }},
      {"push_sample from a pointer", [&] { from.push_sample(sample.data()); }},
      {"push_chunk", [&] { from.push_chunk(std::vector<std::vector<float>>{sample}); }},
      {"push_chunk_multiplexed", [&] { from.push_chunk_multiplexed(sample); }},
      {"push_chunk_multiplexed with stamps",
       [&] { from.push_chunk_multiplexed(sample, std::vector<double>{1.0}); }},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.call);
    try {
      c.make();
      ADD_FAILURE() << "no exception";
    } catch (const navo::error& e) {
      // One fixed message for all of these calls, so a method added to the outlet needs the same
      // check in front of its work.
      EXPECT_STREQ(e.what(), "navo: stream_outlet: this outlet was moved from; it holds no stream");
    }
  }
  // The stream went with the move: the new owner is found and pushes.
  ASSERT_TRUE(to);
  EXPECT_EQ(to.info().name(), name);
  // Discovery by name still works after the move, so the stream was handed over, not closed and
  // declared again.
  navo::stream_inlet inlet(find_one(name));
  inlet.open_stream(10.0);
  to.push_sample(sample);
  std::vector<float> got;
  EXPECT_NE(inlet.pull_sample(got, 10.0), 0.0);
  EXPECT_EQ(got, sample);
  // Assigning an outlet makes the moved-from one hold a stream again.
  from = navo::stream_outlet(navo::stream_info(unique_name("moved-again"), "Test", 2, 30.0));
  EXPECT_TRUE(from);
  EXPECT_EQ(from.channel_count(), 2);
}

}  // namespace

namespace {

// Returns what `call` threw as a navo::error, or "" when it threw nothing (or another type).
template <class Call>
std::string navo_error_of(Call&& call) {
  try {
    call();
  } catch (const navo::error& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(stream, an_inlet_moved_from_says_so_at_every_call_and_the_one_moved_to_streams) {
  loopback_pair pair(navo::stream_info(unique_name("moved"), "Test", 2, 30.0));
  navo::stream_inlet to(std::move(pair.inlet));
  // The pair still owns the emptied inlet, so the reference stays valid for the whole test.
  navo::stream_inlet& from = pair.inlet;
  EXPECT_FALSE(from);
  ASSERT_TRUE(to);

  std::vector<float> values;
  float buffer[2];
  struct call_t {
    const char* operation;
    std::function<void()> call;
  };
  // The operation is the name expected in the message. Two names appear twice: both pull_sample
  // overloads report the same one, and time_correction_estimate reports itself as time_correction.
  // The timeouts are 0, so no entry is meant to wait.
  const call_t calls[] = {
      {"info", [&] { (void)from.info(0.0); }},
      {"open_stream", [&] { from.open_stream(0.0); }},
      {"close_stream", [&] { from.close_stream(); }},
      {"time_correction", [&] { (void)from.time_correction(0.0); }},
      {"time_correction", [&] { (void)from.time_correction_estimate(0.0); }},
      {"pull_sample", [&] { (void)from.pull_sample(values, 0.0); }},
      {"pull_sample", [&] { (void)from.pull_sample(buffer, 2, 0.0); }},
      {"samples_available", [&] { (void)from.samples_available(); }},
      {"lost_samples", [&] { (void)from.lost_samples(); }},
      {"missed_before_first", [&] { (void)from.missed_before_first(); }},
      {"ended", [&] { (void)from.ended(); }},
      {"recoveries", [&] { (void)from.recoveries(); }},
      {"outlet_uid", [&] { (void)from.outlet_uid(); }},
      {"channel_count", [&] { (void)from.channel_count(); }},
  };
  for (const call_t& c : calls) {
    SCOPED_TRACE(c.operation);
    EXPECT_EQ(navo_error_of(c.call), std::string("navo: stream_inlet::") + c.operation +
                                         ": this inlet was moved from and holds no stream");
  }

  // The inlet moved to goes on with the subscription; one assigned to the empty one revives it.
  pair.outlet.push_sample(std::vector<float>{1, 2}, 5.0);
  // The outlet was not told of the move; the subscription simply has a new owner, so no
  // open_stream is needed before this pull.
  EXPECT_EQ(to.pull_sample(values, 10.0), 5.0);
  EXPECT_EQ(to.channel_count(), 2);
  // Move assignment hands the subscription back, and `to` becomes the empty one.
  from = std::move(to);
  EXPECT_TRUE(from);
  EXPECT_FALSE(to);
  pair.outlet.push_sample(std::vector<float>{3, 4}, 6.0);
  EXPECT_EQ(from.pull_sample(values, 10.0), 6.0);
  EXPECT_EQ(values, (std::vector<float>{3, 4}));
}

// Closing the stream and opening it again at once, before the background thread has
// dropped the subscription, syncs it again; a pull after a close opens it too.
TEST(stream, a_stream_closed_and_opened_at_once_syncs_again_and_streams) {
  loopback_pair pair(navo::stream_info(unique_name("reopen"), "Test", 1, 30.0));
  std::vector<float> got;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    pair.outlet.push_sample(std::vector<float>{1}, 1.0 + round);
    ASSERT_EQ(pair.inlet.pull_sample(got, 10.0), 1.0 + round);
    pair.inlet.close_stream();
    // Rounds 0, 2 and 4 reopen the stream directly; rounds 1 and 3 let a pull do it first.
    if (round % 2 == 0) {
      pair.inlet.open_stream(10.0);
    } else {
      EXPECT_EQ(pair.inlet.pull_sample(got, 0.0), 0.0);  // asks to open, and does not wait
      // The pull returned without waiting, so this call makes sure the subscription is up before
      // the next round pushes.
      pair.inlet.open_stream(10.0);
    }
  }
  pair.outlet.push_sample(std::vector<float>{2}, 100.0);
  EXPECT_EQ(pair.inlet.pull_sample(got, 10.0), 100.0);
  // Every push was made while the inlet was subscribed, so closing and reopening must not be
  // mistaken for a gap in the stream.
  EXPECT_EQ(pair.inlet.lost_samples(), 0u);
}
